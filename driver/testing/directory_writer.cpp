#include "directory_writer.h"

#include <cstddef>
#include <cstring>

#include "image.h"
#include "udf/udf_records.h"
#include "udf_image_walk.h"

namespace udfdrv::testing {
namespace {

constexpr size_t kBlock = 2048;

void Seal(uint8_t* descriptor, uint32_t location, size_t crcLength) {
  auto* tag = reinterpret_cast<udf::DescriptorTag*>(descriptor);
  tag->TagLocation = location;
  tag->DescriptorCrcLength = static_cast<uint16_t>(crcLength);
  udf::FinishDescriptorTag(descriptor);
}

std::vector<uint8_t> Fid(uint16_t version, uint8_t characteristics, uint32_t icb, const DirectoryEntry* e) {
  size_t nameLength = e ? e->Name.size() + 1 : 0;
  std::vector<uint8_t> fid((sizeof(udf::FileIdentifierDescriptor) + nameLength + 3) & ~size_t(3));
  auto* f = reinterpret_cast<udf::FileIdentifierDescriptor*>(fid.data());
  f->Tag.TagIdentifier = udf::TAG_FID;
  f->Tag.DescriptorVersion = version;
  f->FileVersionNumber = 1;
  f->FileCharacteristics = characteristics;
  f->LengthOfFileIdentifier = static_cast<uint8_t>(nameLength);
  f->Icb.ExtentLength = kBlock;
  f->Icb.ExtentLocation.LogicalBlockNumber = icb;
  if (nameLength) {
    fid[sizeof *f] = e->CompressionId;
    std::memcpy(fid.data() + sizeof *f + 1, e->Name.data(), e->Name.size());
  }
  return fid;
}

template <typename T>
void Put(std::vector<uint8_t>& b, size_t offset, T v) {
  std::memcpy(b.data() + offset, &v, sizeof v);
}

size_t RecordedOffset(const EntryLayout& l) {
  return l.Fixed == sizeof(udf::ExtendedFileEntry) ? offsetof(udf::ExtendedFileEntry, LogicalBlocksRecorded)
                                                   : offsetof(udf::FileEntry, LogicalBlocksRecorded);
}

// The entry `fe` with `ads` as its allocation descriptors and the given
// lengths, sealed for `block`.
std::vector<uint8_t> WithExtents(const std::vector<uint8_t>& fe, const std::vector<uint8_t>& ads, uint16_t adType,
                                 uint64_t bytes, uint64_t blocks, uint32_t block) {
  EntryLayout l = LayoutOf(fe);
  std::vector<uint8_t> d(fe.begin(), fe.begin() + l.Fixed + l.Ea);
  d.insert(d.end(), ads.begin(), ads.end());
  size_t used = d.size();
  d.resize(kBlock);
  Put(d, l.Fixed - 4, static_cast<uint32_t>(ads.size()));
  Put(d, offsetof(udf::FileEntry, InformationLength), bytes);
  Put(d, RecordedOffset(l), blocks);
  if (l.Fixed == sizeof(udf::ExtendedFileEntry)) Put(d, offsetof(udf::ExtendedFileEntry, ObjectSize), bytes);
  auto flags = static_cast<uint16_t>((At<uint16_t>(d, offsetof(udf::FileEntry, Icb.Flags)) & ~udf::ICB_ALLOC_MASK) |
                                     adType);
  Put(d, offsetof(udf::FileEntry, Icb.Flags), flags);
  Seal(d.data(), block, used - 16);
  return d;
}

}  // namespace

std::vector<uint32_t> RewriteDirectory(const std::string& imagePath, const std::string& dirPath,
                                       const std::vector<DirectoryEntry>& entries, uint32_t freeBlock) {
  size_t slash = dirPath.rfind('/');
  ImageEntry dirAt = FindPath(imagePath, dirPath);
  ImageEntry parentAt = FindPath(imagePath, slash == std::string::npos ? "" : dirPath.substr(0, slash));
  CImageEditor image(imagePath);
  ImageVolume volume;
  if (!image.Ok() || !FindVolume(image, &volume) || dirAt.Block == UINT32_MAX || parentAt.Block == UINT32_MAX)
    return {};
  const uint32_t partition = volume.Partition;
  std::vector<uint8_t> dir = image.Read(partition + dirAt.Block);
  const uint16_t version = At<uint16_t>(dir, offsetof(udf::DescriptorTag, DescriptorVersion));
  // The files' entries: the directory's own, made a regular file.
  std::vector<uint8_t> model = dir;
  model[offsetof(udf::FileEntry, Icb.FileType)] = udf::FT_REGULAR;
  const size_t uniqueIdAt = LayoutOf(model).Fixed - 16;

  std::vector<uint8_t> stream = Fid(version, udf::FID_DIRECTORY | udf::FID_PARENT, parentAt.Block, nullptr);
  std::vector<uint32_t> offsets{0};
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint32_t icb = freeBlock + static_cast<uint32_t>(i);
    std::vector<uint8_t> fe = model;
    Put<uint64_t>(fe, uniqueIdAt, 0x10000 + i);
    if (!image.Write(partition + icb, WithExtents(fe, {}, udf::ICB_ALLOC_SHORT, 0, 0, icb))) return {};
    std::vector<uint8_t> fid = Fid(version, entries[i].Characteristics, icb, &entries[i]);
    offsets.push_back(static_cast<uint32_t>(stream.size()));
    stream.insert(stream.end(), fid.begin(), fid.end());
  }
  // Each identifier's tag names the block it starts in.
  const uint32_t streamBlock = freeBlock + static_cast<uint32_t>(entries.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    size_t end = i + 1 < offsets.size() ? offsets[i + 1] : stream.size();
    Seal(stream.data() + offsets[i], streamBlock + static_cast<uint32_t>(offsets[i] / kBlock), end - offsets[i] - 16);
  }
  const uint64_t bytes = stream.size();
  stream.resize((stream.size() + kBlock - 1) & ~(kBlock - 1));
  if (!image.Write(partition + streamBlock, stream)) return {};

  // The directory's entry: one short extent over the new stream.
  udf::ShortAd ad{static_cast<uint32_t>(bytes), streamBlock};
  std::vector<uint8_t> ads(reinterpret_cast<uint8_t*>(&ad), reinterpret_cast<uint8_t*>(&ad) + sizeof ad);
  if (!image.Write(partition + dirAt.Block,
                   WithExtents(dir, ads, udf::ICB_ALLOC_SHORT, bytes, stream.size() / kBlock, dirAt.Block)))
    return {};
  return offsets;
}

}  // namespace udfdrv::testing
