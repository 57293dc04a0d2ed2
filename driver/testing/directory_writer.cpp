#include "directory_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "image.h"
#include "udf/udf_records.h"
#include "udf_image_walk.h"

namespace udfdrv::testing {
namespace {

constexpr size_t kBlock = 2048;

// The CRC covers `crcLength` bytes after the tag, also past the first block
// (a space bitmap's descriptor spans several); the buffer holds them.
void Seal(uint8_t* descriptor, uint32_t location, size_t crcLength) {
  auto* tag = reinterpret_cast<udf::DescriptorTag*>(descriptor);
  tag->TagLocation = location;
  tag->DescriptorCrcLength = static_cast<uint16_t>(crcLength);
  tag->DescriptorCrc = udf::UdfCrc(descriptor + sizeof *tag, crcLength, 0);
  tag->TagChecksum = udf::TagChecksum(*tag);
}

// An identifier of the entry at `icb` whose File Entry carries `uniqueId`
// (its low 32 bits are kept in the identifier, as readers check).
std::vector<uint8_t> Fid(uint16_t version, uint8_t characteristics, uint32_t icb, uint64_t uniqueId,
                         const DirectoryEntry* e) {
  size_t nameLength = e ? e->Name.size() + 1 : 0;
  std::vector<uint8_t> fid((sizeof(udf::FileIdentifierDescriptor) + nameLength + 3) & ~size_t(3));
  auto* f = reinterpret_cast<udf::FileIdentifierDescriptor*>(fid.data());
  f->Tag.TagIdentifier = udf::TAG_FID;
  f->Tag.DescriptorVersion = version;
  f->FileVersionNumber = 1;
  f->FileCharacteristics = characteristics;
  f->LengthOfFileIdentifier = static_cast<uint8_t>(nameLength);
  f->Icb.ExtentLength = e ? e->IcbLength : kBlock;
  f->Icb.ExtentLocation.LogicalBlockNumber = icb;
  const auto low = static_cast<uint32_t>(uniqueId);
  std::memcpy(f->Icb.ImplementationUse + 2, &low, sizeof low);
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

// Files and directories named in a directory stream (its parent entry and
// deleted ones aside).
std::pair<int64_t, int64_t> CountEntries(const std::vector<uint8_t>& stream) {
  int64_t files = 0, directories = 0;
  for (size_t at = 0; at + sizeof(udf::FileIdentifierDescriptor) <= stream.size();) {
    auto fid = At<udf::FileIdentifierDescriptor>(stream, at);
    if (fid.Tag.TagIdentifier != udf::TAG_FID) break;
    if (!(fid.FileCharacteristics & (udf::FID_PARENT | udf::FID_DELETED)))
      ++((fid.FileCharacteristics & udf::FID_DIRECTORY) ? directories : files);
    at += (sizeof fid + fid.LengthOfImplementationUse + fid.LengthOfFileIdentifier + 3) & ~size_t(3);
  }
  return {files, directories};
}

// The volume's own books kept true to what was written: the partition blocks
// [first, end) marked in use in the space bitmap and taken from the free
// count, unique IDs from `nextUniqueId` on handed out, and the counts of files
// and directories moved by the given amounts.
bool Account(CImageEditor& image, const ImageVolume& volume, uint32_t first, uint32_t end, uint64_t nextUniqueId,
             int64_t files, int64_t directories) {
  uint32_t taken = 0;
  if (volume.BitmapBlock != UINT32_MAX) {
    std::vector<uint8_t> head = image.Read(volume.Partition + volume.BitmapBlock);
    auto sbd = At<udf::SpaceBitmapDescriptor>(head, 0);
    const size_t bytes = sizeof sbd + sbd.NumberOfBytes;
    std::vector<uint8_t> bitmap = image.Read(volume.Partition + volume.BitmapBlock, (bytes + kBlock - 1) & ~(kBlock - 1));
    if (sbd.Tag.TagIdentifier != udf::TAG_SBD || bitmap.empty() || end > sbd.NumberOfBits) return false;
    for (uint32_t b = first; b < end; ++b) {
      uint8_t& byte = bitmap[sizeof sbd + b / 8];
      if (byte & (1u << (b % 8))) ++taken;
      byte = static_cast<uint8_t>(byte & ~(1u << (b % 8)));  // a set bit is a free block
    }
    Seal(bitmap.data(), volume.BitmapBlock, sbd.Tag.DescriptorCrcLength);
    if (!image.Write(volume.Partition + volume.BitmapBlock, bitmap)) return false;
  }
  if (volume.IntegrityBlock == UINT32_MAX) return true;
  std::vector<uint8_t> d = image.Read(volume.IntegrityBlock);
  auto lvid = At<udf::LogicalVolumeIntegrityDescriptor>(d, 0);
  const size_t freeAt = sizeof lvid, useAt = freeAt + 8 * size_t(lvid.NumberOfPartitions);
  if (lvid.Tag.TagIdentifier != udf::TAG_LVID || lvid.NumberOfPartitions == 0 ||
      useAt + lvid.LengthOfImplementationUse > d.size() || lvid.LengthOfImplementationUse < sizeof(udf::LvidImplementationUse))
    return false;
  Put<uint64_t>(d, offsetof(udf::LogicalVolumeIntegrityDescriptor, NextUniqueId), std::max(lvid.NextUniqueId, nextUniqueId));
  Put<uint32_t>(d, freeAt, At<uint32_t>(d, freeAt) - std::min(taken, At<uint32_t>(d, freeAt)));
  auto use = At<udf::LvidImplementationUse>(d, useAt);
  Put<uint32_t>(d, useAt + offsetof(udf::LvidImplementationUse, NumberOfFiles),
                static_cast<uint32_t>(std::max<int64_t>(0, use.NumberOfFiles + files)));
  Put<uint32_t>(d, useAt + offsetof(udf::LvidImplementationUse, NumberOfDirectories),
                static_cast<uint32_t>(std::max<int64_t>(0, use.NumberOfDirectories + directories)));
  Seal(d.data(), volume.IntegrityBlock, useAt + lvid.LengthOfImplementationUse - 16);
  return image.Write(volume.IntegrityBlock, d);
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
  const size_t uniqueIdAt = LayoutOf(dir).Fixed - 16;
  const auto oldCounts = CountEntries(StreamOf(image, partition, dir));
  const uint64_t parentId = At<uint64_t>(image.Read(partition + parentAt.Block), uniqueIdAt);
  const uint64_t dirId = At<uint64_t>(dir, uniqueIdAt);
  // Unique IDs go on from the volume's next one (16 and up are files').
  std::vector<uint8_t> integrity =
      volume.IntegrityBlock == UINT32_MAX ? std::vector<uint8_t>{} : image.Read(volume.IntegrityBlock);
  uint64_t nextId = std::max<uint64_t>(
      {16, 0x10000, At<udf::LogicalVolumeIntegrityDescriptor>(integrity, 0).NextUniqueId});
  // The files' entries: the directory's own, made a regular file.
  std::vector<uint8_t> model = dir;
  model[offsetof(udf::FileEntry, Icb.FileType)] = udf::FT_REGULAR;
  Put<uint16_t>(model, offsetof(udf::FileEntry, FileLinkCount), 1);

  std::vector<uint8_t> stream = Fid(version, udf::FID_DIRECTORY | udf::FID_PARENT, parentAt.Block, parentId, nullptr);
  std::vector<uint32_t> offsets{0};
  int64_t files = 0, directories = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint32_t icb = freeBlock + static_cast<uint32_t>(i);
    const uint64_t id = nextId++;
    std::vector<uint8_t> fe = model;
    Put<uint64_t>(fe, uniqueIdAt, id);
    std::vector<uint8_t> written;
    bool deleted = entries[i].Characteristics & udf::FID_DELETED;
    if (entries[i].Characteristics & udf::FID_DIRECTORY) {
      // An empty directory of its own, its parent entry embedded, which a
      // later call fills.
      fe[offsetof(udf::FileEntry, Icb.FileType)] = udf::FT_DIRECTORY;
      std::vector<uint8_t> up = Fid(version, udf::FID_DIRECTORY | udf::FID_PARENT, dirAt.Block, dirId, nullptr);
      Seal(up.data(), icb, up.size() - 16);
      written = WithExtents(fe, up, udf::ICB_ALLOC_EMBEDDED, up.size(), 0, icb);
      if (!deleted) ++directories;
    } else {
      written = WithExtents(fe, {}, udf::ICB_ALLOC_SHORT, 0, 0, icb);
      if (!deleted) ++files;
    }
    if (!image.Write(partition + icb, written)) return {};
    std::vector<uint8_t> fid = Fid(version, entries[i].Characteristics, icb, id, &entries[i]);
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

  // The directory's entry: one short extent over the new stream; named by
  // its parent and by each subdirectory's parent entry.
  udf::ShortAd ad{static_cast<uint32_t>(bytes), streamBlock};
  std::vector<uint8_t> ads(reinterpret_cast<uint8_t*>(&ad), reinterpret_cast<uint8_t*>(&ad) + sizeof ad);
  Put<uint16_t>(dir, offsetof(udf::FileEntry, FileLinkCount), static_cast<uint16_t>(1 + directories));
  if (!image.Write(partition + dirAt.Block,
                   WithExtents(dir, ads, udf::ICB_ALLOC_SHORT, bytes, stream.size() / kBlock, dirAt.Block)))
    return {};
  const auto streamEnd = static_cast<uint32_t>(streamBlock + stream.size() / kBlock);
  if (!Account(image, volume, freeBlock, streamEnd, nextId, files - oldCounts.first, directories - oldCounts.second))
    return {};
  return offsets;
}

}  // namespace udfdrv::testing
