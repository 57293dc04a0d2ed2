/*
 * Reads UDF structures straight from an image file to find where a path's File Entry lives.
 * FindVolume follows the anchor at block 256 through the main descriptor sequence to the partition
 * start, space bitmap, integrity descriptor in force and root directory. FindPath then walks each
 * '/'-separated component: it reads the current File Entry, its directory stream through StreamOf,
 * and the matching identifier through FindEntry. Blocks are 2048 bytes throughout.
 */
#include "udf_image_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace udfdrv::testing {

// A failed open leaves m_Fd negative, which the destructor skips.
CImageEditor::CImageEditor(const std::string& path) : m_Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
CImageEditor::~CImageEditor() {
  if (m_Fd >= 0) ::close(m_Fd);
}
std::vector<uint8_t> CImageEditor::Read(uint64_t block, size_t bytes) {
  std::vector<uint8_t> b(bytes);
  // A short read gives an empty vector rather than a partial one.
  if (::pread(m_Fd, b.data(), bytes, off_t(block) * 2048) != ssize_t(bytes)) b.clear();
  return b;
}
bool CImageEditor::Write(uint64_t block, const std::vector<uint8_t>& b) {
  return ::pwrite(m_Fd, b.data(), b.size(), off_t(block) * 2048) == ssize_t(b.size());
}

EntryLayout LayoutOf(const std::vector<uint8_t>& fe) {
  bool extended = At<uint16_t>(fe, 0) == udf::TAG_EFE;
  size_t fixed = extended ? sizeof(udf::ExtendedFileEntry) : sizeof(udf::FileEntry);
  // The last eight bytes of the fixed part hold the extended-attribute length, then the descriptor
  // length; a 176-byte fixed part puts them at 168 and 172.
  return {fixed, At<uint32_t>(fe, fixed - 8), At<uint32_t>(fe, fixed - 4),
          uint16_t(At<uint16_t>(fe, offsetof(udf::FileEntry, Icb.Flags)) & udf::ICB_ALLOC_MASK)};
}

// The directory stream of a File Entry: embedded, or short extents.
std::vector<uint8_t> StreamOf(CImageEditor& image, uint32_t partition, const std::vector<uint8_t>& fe) {
  EntryLayout l = LayoutOf(fe);
  std::vector<uint8_t> stream;
  // Allocation descriptors follow the fixed part and the extended attributes.
  const uint8_t* ads = fe.data() + l.Fixed + l.Ea;
  if (l.AdType == udf::ICB_ALLOC_EMBEDDED) return std::vector<uint8_t>(ads, ads + l.Ad);
  // The loop condition stops at once for any descriptor type other than short, so such entries
  // give an empty stream.
  for (size_t at = 0; at + sizeof(udf::ShortAd) <= l.Ad && l.AdType == udf::ICB_ALLOC_SHORT; at += sizeof(udf::ShortAd)) {
    udf::ShortAd ad;
    std::memcpy(&ad, ads + at, sizeof ad);
    // The top two bits carry the extent type; the low 30 bits are the byte length.
    uint32_t length = ad.ExtentLength & 0x3FFFFFFF;
    // The read is rounded up to whole blocks (5000 bytes reads 6144), at a position relative to
    // the partition start.
    std::vector<uint8_t> data = image.Read(partition + ad.ExtentPosition, (length + 2047) & ~2047u);
    // Only `length` bytes are kept, fewer when the read came back short.
    stream.insert(stream.end(), data.begin(), data.begin() + std::min<size_t>(length, data.size()));
  }
  return stream;
}

// The entry named `name` (8-bit CS0) in a directory stream.
ImageEntry FindEntry(const std::vector<uint8_t>& stream, const std::string& name) {
  for (size_t at = 0; at + sizeof(udf::FileIdentifierDescriptor) <= stream.size();) {
    auto fid = At<udf::FileIdentifierDescriptor>(stream, at);
    const uint8_t* id = stream.data() + at + sizeof fid + fid.LengthOfImplementationUse;
    // The identifier's first byte is the compression id, so only 8-bit names match, and their
    // length is one more than the name's.
    if (fid.LengthOfFileIdentifier == name.size() + 1 && id[0] == 8 && std::memcmp(id + 1, name.data(), name.size()) == 0)
      return {fid.Icb.ExtentLocation.LogicalBlockNumber, (fid.FileCharacteristics & udf::FID_DIRECTORY) != 0};
    // Each descriptor is padded to four bytes: a 43-byte one advances 44.
    at += (sizeof fid + fid.LengthOfImplementationUse + fid.LengthOfFileIdentifier + 3) & ~size_t(3);
  }
  // No match gives a default entry, which callers read as not found.
  return {};
}

bool FindVolume(CImageEditor& image, ImageVolume* volume) {
  auto anchor = At<udf::AnchorVolumeDescriptorPointer>(image.Read(256), 0);
  udf::LongAd fsd{};
  for (uint32_t i = 0; i < anchor.MainVolumeDescriptorSequenceExtent.Length / 2048; ++i) {
    std::vector<uint8_t> d = image.Read(anchor.MainVolumeDescriptorSequenceExtent.Location + i);
    if (At<uint16_t>(d, 0) == udf::TAG_PD) {
      auto pd = At<udf::PartitionDescriptor>(d, 0);
      volume->Partition = pd.PartitionStartingLocation;
      const udf::ShortAd& bitmap = pd.PartitionContentsUse.UnallocatedSpaceBitmap;
      // The bitmap block is recorded only when its extent has a nonzero length.
      if (bitmap.ExtentLength & 0x3FFFFFFF) volume->BitmapBlock = bitmap.ExtentPosition;
    }
    if (At<uint16_t>(d, 0) == udf::TAG_LVD) {
      fsd = At<udf::LongAd>(d, offsetof(udf::LogicalVolumeDescriptor, LogicalVolumeContentsUse));
      auto lvd = At<udf::LogicalVolumeDescriptor>(d, 0);
      // The last integrity descriptor of the sequence is the one in force.
      const udf::ExtentAd& sequence = lvd.IntegritySequenceExtent;
      for (uint32_t b = 0; b < sequence.Length / 2048; ++b) {
        // Stops at the first block that is not an integrity descriptor, so the last one found
        // stays.
        if (At<uint16_t>(image.Read(sequence.Location + b), 0) != udf::TAG_LVID) break;
        volume->IntegrityBlock = sequence.Location + b;
      }
    }
  }
  // Without a Partition Descriptor, Partition keeps its initial UINT32_MAX.
  if (volume->Partition == UINT32_MAX) return false;
  // The file set descriptor's block is relative to the partition start.
  auto set = At<udf::FileSetDescriptor>(image.Read(volume->Partition + fsd.ExtentLocation.LogicalBlockNumber), 0);
  volume->RootBlock = set.RootDirectoryIcb.ExtentLocation.LogicalBlockNumber;
  return true;
}

ImageEntry FindPath(const std::string& imagePath, const std::string& path) {
  CImageEditor image(imagePath);
  ImageVolume volume;
  if (!image.Ok() || !FindVolume(image, &volume)) return {};
  ImageEntry at{volume.RootBlock, true};
  // An empty path returns the root itself; a component not found ends the walk with the not-found
  // entry.
  for (size_t begin = 0; begin < path.size() && at.Block != UINT32_MAX;) {
    // The last component has no '/', so npos is cut down to the path's end.
    size_t end = std::min(path.find('/', begin), path.size());
    at = FindEntry(StreamOf(image, volume.Partition, image.Read(volume.Partition + at.Block)),
                   path.substr(begin, end - begin));
    begin = end + 1;
  }
  return at;
}

}  // namespace udfdrv::testing
