// The check a volume passes before it takes changes: the blocks of what it
// holds, found from its File Set Descriptor, against its space records, and
// its file and folder counts against its tree.
//
// A volume closed cleanly keeps records its writer wrote after everything
// else: every folder is read (its entry and its identifiers, not the files'
// entries), each block found in use must be marked so (the File Set
// Descriptor, the folders, the stream folders and their entries, the space
// bitmap itself, the metadata file, its mirror and its bitmap), and the
// counts are taken from the names found, so that the descriptor the next
// write-back closes agrees with the tree whatever the disc said. A block in
// use marked free would be handed out and overwritten: the volume is only
// read. A volume whose integrity descriptor was left open (a cut during a
// change) trusts none of its records: every entry is read too, every block
// the tree uses is marked in use where the records call it free (blocks
// marked in use that nothing names stay so: nothing is freed on a guess),
// and its counts and next unique id are taken from the tree (a metadata
// bitmap whose entry did not read starts empty and is filled so), and the
// metadata mirror's copy of each metadata block in use is made the
// metadata file's where a cut left the two apart. A tree
// found damaged (an entry that does not read or is not what names it says,
// blocks outside their partition or named twice, a folder reached twice)
// leaves the volume read-only. The walk is iterative and bounded by the
// partitions' blocks: each entry and extent takes blocks no other may.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "udf/record_readers.h"
#include "udf/udf_records.h"
#include "udf_mount.h"

namespace {

constexpr ULONG kCheckTag = TAG("UdfK");
constexpr ULONG kIcbAllowance = 10;
// A folder's stream read whole: larger than this no folder of a disc is.
constexpr ULONGLONG kLargestDirectory = 256ull << 20;
constexpr ULONGLONG kFirstUniqueId = 16;
constexpr ULONG kIcbLengthMask = 0x3FFFFFFF;

// One bit per block of a partition: the blocks in use, or the entries seen.
class CBlockSet {
 public:
  CBlockSet() = default;
  ~CBlockSet() {
    if (map_.Buffer) ExFreePoolWithTag(map_.Buffer, kCheckTag);
  }
  CBlockSet(const CBlockSet&) = delete;
  CBlockSet& operator=(const CBlockSet&) = delete;

  bool Init(ULONG blocks) {
    const size_t bytes = (size_t(blocks) + 31) / 32 * 4 + 4;
    auto* buffer = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, bytes, kCheckTag));
    if (!buffer) return false;
    std::memset(buffer, 0, bytes);
    RtlInitializeBitMap(&map_, buffer, blocks);
    return true;
  }
  ULONG Size() const { return map_.SizeOfBitMap; }
  bool Holds(ULONG block, ULONG count) const { return count && block < Size() && count <= Size() - block; }
  bool Test(ULONG block) { return RtlCheckBit(&map_, block); }
  // FALSE when one of the blocks was marked already (all are marked then).
  bool Mark(ULONG block, ULONG count) {
    const bool fresh = RtlAreBitsClear(&map_, block, count);
    RtlSetBits(&map_, block, count);
    return fresh;
  }
  // Calls `run(first, count)` for every run of marked blocks.
  template <typename Run>
  void ForEachRun(Run run) {
    const ULONG size = Size();
    for (ULONG b = 0; b < size;) {
      if (map_.Buffer[b / 32] == 0 && b % 32 == 0) {
        b += 32;
        continue;
      }
      if (!RtlCheckBit(&map_, b)) {
        ++b;
        continue;
      }
      ULONG end = b;
      while (end < size && RtlCheckBit(&map_, end)) ++end;
      run(b, end - b);
      b = end;
    }
  }

 private:
  RTL_BITMAP map_{};
};

// A folder waiting for its identifiers to be read: its entry as found, and
// the folder its parent entry must name.
struct PendingFolder {
  udf::LbAddr Entry;
  udf::LbAddr Parent;
  BOOLEAN Streams;
};

enum class EntryRole { File, Folder, StreamFolder, Own };

class CTreeCheck {
 public:
  CTreeCheck(PIRP_CONTEXT context, PVCB vcb, bool wholeTree) : context_(context), vcb_(vcb), whole_(wholeTree) {}
  ~CTreeCheck() {
    if (pending_) ExFreePoolWithTag(pending_, kCheckTag);
  }
  CTreeCheck(const CTreeCheck&) = delete;
  CTreeCheck& operator=(const CTreeCheck&) = delete;

  // FALSE when the volume may not take changes; Reason() says why.
  bool Run(const UCHAR* fsd);
  // Every block the walk found in use marked so in the space records; the
  // blocks that were not.
  ULONG ClaimUsed();
  // The mirror's copy of every metadata block in use (found by the walk, or
  // marked so by the bitmap) made the metadata file's where the two differ;
  // the blocks staged.
  ULONG MendMirror();
  const char* Reason() const { return reason_; }
  // Keeps the first reason; FALSE.
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool OutOfMemory() const { return outOfMemory_; }

  ULONG Files = 0, Folders = 0;
  ULONGLONG LargestUniqueId = 0;

 private:
  bool Prepare();
  bool Use(USHORT reference, ULONG block, ULONG count, const char* what);
  bool UseOwnFiles();
  bool Visit(const udf::LongAd& icb, EntryRole role, bool streams, udf::LbAddr parent, const char* what);
  bool UseExtents(IcbContext* icb, const char* what);
  bool ReadFolder(IcbContext* icb, const FileEntryLayout& layout, UCHAR** data, ULONG* bytes);
  bool ScanFolder(const PendingFolder& folder);
  bool Queue(const PendingFolder& folder);

  PIRP_CONTEXT context_;
  PVCB vcb_;
  bool whole_;
  CBlockSet used_[UDF_MAX_PARTITION_MAPS];
  CBlockSet entries_[UDF_MAX_PARTITION_MAPS];
  PendingFolder* pending_ = nullptr;
  ULONG pendingCount_ = 0, pendingCapacity_ = 0;
  char reason_[200] = {};
  bool outOfMemory_ = false;
};

// The blocks of a partition the walk may find in use.
ULONG PartitionBlocks(PVCB vcb, USHORT reference) {
  const PPARTITION_TABLE t = vcb->PartitionTable;
  const PartitionEntry& e = t->Entries[reference];
  switch (e.Kind) {
    case PartitionPhysical: return e.Length;
    case PartitionVirtual: return e.VatEntryCount;
    case PartitionMetadata:
      return vcb->MetadataFileFcb ? ULONG(ULONGLONG(vcb->MetadataFileFcb->Header.FileSize.QuadPart) >> vcb->SectorShift) : 0;
    default: return 0;
  }
}

bool CTreeCheck::Prepare() {
  const PPARTITION_TABLE t = vcb_->PartitionTable;
  for (USHORT i = 0; i < t->EntryCount && i < UDF_MAX_PARTITION_MAPS; ++i) {
    const ULONG blocks = PartitionBlocks(vcb_, i);
    if (!used_[i].Init(blocks) || !entries_[i].Init(blocks)) {
      outOfMemory_ = true;
      return Fail("no memory to check the disc");
    }
  }
  return true;
}

bool CTreeCheck::Fail(const char* format, ...) {
  if (reason_[0]) return false;
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason_, sizeof reason_, format, args);
  va_end(args);
  return false;
}

// Marks blocks in use. Blocks outside their partition, or in use twice, are
// damage; on a volume whose records are trusted, so is a block of its own
// structures that its space records call free.
bool CTreeCheck::Use(USHORT reference, ULONG block, ULONG count, const char* what) {
  if (count == 0) return true;
  if (reference >= vcb_->PartitionTable->EntryCount || reference >= UDF_MAX_PARTITION_MAPS ||
      !used_[reference].Holds(block, count))
    return Fail("the file tree is damaged: %s (blocks %u-%u of partition %u) lies outside its partition", what, block,
                block + count - 1, reference);
  if (!used_[reference].Mark(block, count))
    return Fail("the file tree is damaged: %s (at block %u of partition %u) uses blocks something else uses", what,
                block, reference);
  if (!whole_) {
    const ULONG free = UdfFirstFreeBlock(context_, vcb_, udf::LbAddr{block, reference}, count);
    if (free != UDF_NO_BLOCK)
      return Fail("the space bitmap marks blocks in use as free: %s (block %u of partition %u)", what, free, reference);
  }
  return true;
}

// The metadata file, its mirror and its bitmap: their entries and blocks in
// the physical partition (the mirror's own only when it is in use: without
// the duplicate flag it names the metadata file's blocks).
bool CTreeCheck::UseOwnFiles() {
  const PPARTITION_TABLE t = vcb_->PartitionTable;
  const PartitionEntry* meta = nullptr;
  for (USHORT i = 0; i < t->EntryCount; ++i)
    if (t->Entries[i].Kind == PartitionMetadata) meta = &t->Entries[i];
  if (!meta) return true;
  const USHORT physical = t->PhysicalReference;
  auto own = [&](ULONG location, const char* what) {
    udf::LongAd icb{};
    icb.ExtentLength = vcb_->SectorSize;
    icb.ExtentLocation = udf::LbAddr{location, physical};
    return Visit(icb, EntryRole::Own, false, udf::LbAddr{}, what);
  };
  if (!own(meta->MetadataFileLocation, "the metadata file")) return false;
  if (vcb_->VcbState & VCB_STATE_MIRROR_IN_USE) {
    if (!own(meta->MirrorFileLocation, "the metadata mirror file")) return false;
  } else if (meta->MirrorFileLocation < t->Entries[physical].Length &&
             meta->MirrorFileLocation != meta->MetadataFileLocation) {
    if (!Use(physical, meta->MirrorFileLocation, 1, "the metadata mirror file's entry")) return false;
  }
  if (meta->BitmapFileLocation == MAXULONG) return true;
  // A bitmap whose entry did not read was made anew by the strategy that
  // keeps it (in its entry's block); no other writes it again.
  const PSPACE_MANAGER m = vcb_->SpaceManager;
  if (vcb_->MetadataBitmapUnread && m && m->Type == UdfSpaceMetadataBitmap)
    return Use(physical, meta->BitmapFileLocation, 1, "the metadata bitmap file's entry");
  return own(meta->BitmapFileLocation, "the metadata bitmap file");
}

bool CTreeCheck::Queue(const PendingFolder& folder) {
  if (pendingCount_ == pendingCapacity_) {
    const ULONG capacity = pendingCapacity_ ? pendingCapacity_ * 2 : 64;
    auto* grown =
        static_cast<PendingFolder*>(ExAllocatePoolWithTag(PagedPool, sizeof(PendingFolder) * capacity, kCheckTag));
    if (!grown) {
      outOfMemory_ = true;
      return Fail("no memory to check the disc");
    }
    if (pending_) {
      std::memcpy(grown, pending_, sizeof(PendingFolder) * pendingCount_);
      ExFreePoolWithTag(pending_, kCheckTag);
    }
    pending_ = grown;
    pendingCapacity_ = capacity;
  }
  pending_[pendingCount_++] = folder;
  return true;
}

// Blocks an entry's descriptors name (recorded, or allocated and not yet
// recorded) and the allocation extent descriptors that hold them.
bool CTreeCheck::UseExtents(IcbContext* icb, const char* what) {
  AllocationWalk walk;
  NTSTATUS status = UdfBeginAdWalk(context_, &walk, icb);
  ULONG continuations = 0;
  while (NT_SUCCESS(status)) {
    if (walk.Continuations != continuations) {
      continuations = walk.Continuations;
      if (!Use(icb->Walk.Partition, icb->Walk.Block, 1, what)) return false;
    }
    ULONG length, type, block;
    USHORT partition;
    UdfDecodeAd(&walk, &length, &type, &block, &partition);
    if (type <= 1 && !Use(partition, block, (length + vcb_->SectorSize - 1) >> vcb_->SectorShift, what)) return false;
    status = UdfNextAd(context_, &walk);
  }
  UdfUnpinView(context_, &icb->Walk);
  if (status != STATUS_END_OF_FILE && status != STATUS_NONEXISTENT_SECTOR)
    return Fail("the file tree is damaged: the allocation descriptors of %s do not read", what);
  return true;
}

// Reads an entry, checks it is what names it says, marks its blocks in use
// and queues a folder for its identifiers.
bool CTreeCheck::Visit(const udf::LongAd& ad, EntryRole role, bool streams, udf::LbAddr parent, const char* what) {
  const USHORT reference = ad.ExtentLocation.PartitionReferenceNumber;
  const ULONG block = ad.ExtentLocation.LogicalBlockNumber;
  const ULONG length = ad.ExtentLength & kIcbLengthMask;
  if (length == 0 || reference >= vcb_->PartitionTable->EntryCount || reference >= UDF_MAX_PARTITION_MAPS ||
      !entries_[reference].Holds(block, 1))
    return Fail("the file tree is damaged: %s names no entry inside a partition (block %u of partition %u)", what,
                block, reference);
  if (entries_[reference].Test(block)) {
    // A file named twice is a hard link; a folder never is.
    if (role == EntryRole::File) return true;
    return Fail("the file tree is damaged: %s (block %u of partition %u) is reached twice", what, block, reference);
  }
  entries_[reference].Mark(block, 1);

  IcbContext icb{};
  NtFinally release([&](bool) { UdfReleaseIcbContext(context_, &icb); });
  NTSTATUS status = UdfReadIcbAt(context_, &icb, vcb_, reference, block, length);
  if (NT_SUCCESS(status)) status = UdfFindActiveFe(context_, &icb, kIcbAllowance);
  if (!NT_SUCCESS(status)) {
    if (status == STATUS_INSUFFICIENT_RESOURCES) outOfMemory_ = true;
    return Fail("the file tree is damaged: %s (block %u of partition %u) has no File Entry that reads", what, block,
                reference);
  }
  const UCHAR* entry = icb.Entry.Data;
  FileEntryLayout layout;
  if (!NT_SUCCESS(UdfCheckFileEntry(entry, vcb_->SectorSize, &layout)))
    return Fail("the file tree is damaged: the File Entry of %s (block %u of partition %u) is malformed", what, block,
                reference);
  if (!Use(reference, block, 1, what)) return false;
  if ((icb.Entry.Partition != reference || icb.Entry.Block != block) &&
      !Use(icb.Entry.Partition, icb.Entry.Block, 1, what))
    return false;

  // What names the entry and what the entry says it is must agree: a
  // change would count and free it as the wrong kind.
  const bool folder = layout.FileType == udf::FT_DIRECTORY || layout.FileType == udf::FT_STREAM_DIRECTORY;
  const bool wantFolder = role == EntryRole::Folder || role == EntryRole::StreamFolder;
  if (role != EntryRole::Own && folder != wantFolder)
    return Fail("the file tree is damaged: %s (block %u of partition %u) is named as a %s and is a %s", what, block,
                reference, wantFolder ? "folder" : "file", folder ? "folder" : "file");

  const bool extended = udf::TagIdentifierOf(entry) == udf::TAG_EFE;
  const ULONGLONG uniqueId =
      extended ? UDF_FIELD(entry, ExtendedFileEntry, UniqueId) : UDF_FIELD(entry, FileEntry, UniqueId);
  if (role != EntryRole::Own && uniqueId > LargestUniqueId) LargestUniqueId = uniqueId;
  const USHORT flags = UDF_FIELD(entry, FileEntry, Icb.Flags);
  if (role == EntryRole::Folder && layout.FileType == udf::FT_DIRECTORY && !streams) ++Folders;
  if (role == EntryRole::File && !streams && !(flags & udf::ICB_FLAG_STREAM)) ++Files;

  // Its extended attributes and (Extended File Entries) its streams, kept
  // in entries of their own.
  const udf::LongAd ea = extended ? UDF_FIELD(entry, ExtendedFileEntry, ExtendedAttributeIcb)
                                  : UDF_FIELD(entry, FileEntry, ExtendedAttributeIcb);
  const udf::LongAd streamFolder = extended ? UDF_FIELD(entry, ExtendedFileEntry, StreamDirectoryIcb) : udf::LongAd{};
  const udf::LbAddr self{block, reference};
  const bool folderToScan = role != EntryRole::Own && folder;
  // An entry with no descriptors at all holds no blocks.
  if (layout.DescriptorType != AdEmbedded && layout.AdLength != 0 && !UseExtents(&icb, what)) return false;
  release.RunNow();

  if ((ea.ExtentLength & kIcbLengthMask) && !Visit(ea, EntryRole::Own, streams, self, "an extended attributes entry"))
    return false;
  if ((streamFolder.ExtentLength & kIcbLengthMask) &&
      !Visit(streamFolder, EntryRole::StreamFolder, true, self, "a stream folder"))
    return false;
  if (folderToScan && !Queue(PendingFolder{self, parent, BOOLEAN(streams || role == EntryRole::StreamFolder)}))
    return false;
  return true;
}

// A folder's stream, from its entry or its extents, into pool.
bool CTreeCheck::ReadFolder(IcbContext* icb, const FileEntryLayout& layout, UCHAR** data, ULONG* bytes) {
  if (layout.InformationLength > kLargestDirectory)
    return Fail("the file tree is damaged: a folder (block %u) is larger than any folder can be", icb->Entry.Block);
  const ULONG size = ULONG(layout.InformationLength);
  const ULONG sector = vcb_->SectorSize;
  auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size_t(size) + sector, kCheckTag));
  if (!buffer) {
    outOfMemory_ = true;
    return Fail("no memory to check the disc");
  }
  std::memset(buffer, 0, size_t(size) + sector);
  *data = buffer;
  *bytes = size;
  if (layout.DescriptorType == AdEmbedded) {
    if (layout.AdLength < size) return Fail("the file tree is damaged: a folder (block %u) ends early", icb->Entry.Block);
    std::memcpy(buffer, icb->Entry.Data + layout.FixedPart + layout.EaLength, size);
    return true;
  }
  AllocationWalk walk;
  NTSTATUS status = UdfBeginAdWalk(context_, &walk, icb);
  ULONGLONG at = 0;
  while (NT_SUCCESS(status) && at < size) {
    ULONG length, type, block;
    USHORT partition;
    UdfDecodeAd(&walk, &length, &type, &block, &partition);
    // Whole blocks up to the stream's end (the buffer has one to spare).
    ULONG blocks = (length + sector - 1) >> vcb_->SectorShift;
    if (at < size && blocks > (size - at + sector - 1) / sector) blocks = ULONG((size - at + sector - 1) / sector);
    if (type == 0 && at < size && blocks) {
      UCHAR* into = buffer + at;
      NTSTATUS read = UdfReadLogicalBlocks(context_, vcb_, partition, block, blocks, into, FALSE);
      if (!NT_SUCCESS(read) && (vcb_->VcbState & VCB_STATE_MIRROR_IN_USE))
        read = UdfReadLogicalBlocks(context_, vcb_, partition, block, blocks, into, TRUE);
      if (!NT_SUCCESS(read)) return Fail("the file tree is damaged: a folder's blocks at %u do not read", block);
    }
    at += length;
    status = UdfNextAd(context_, &walk);
  }
  UdfUnpinView(context_, &icb->Walk);
  if (at < size) return Fail("the file tree is damaged: a folder (block %u) ends early", icb->Entry.Block);
  return true;
}

// A folder's identifiers: the parent entry first, naming the folder above;
// then each live name's entry, which must be of the kind the name says.
bool CTreeCheck::ScanFolder(const PendingFolder& folder) {
  IcbContext icb{};
  NtFinally release([&](bool) { UdfReleaseIcbContext(context_, &icb); });
  NTSTATUS status = UdfReadIcbAt(context_, &icb, vcb_, folder.Entry.PartitionReferenceNumber,
                                 folder.Entry.LogicalBlockNumber, vcb_->SectorSize);
  if (NT_SUCCESS(status)) status = UdfFindActiveFe(context_, &icb, kIcbAllowance);
  FileEntryLayout layout;
  if (!NT_SUCCESS(status) || !NT_SUCCESS(UdfCheckFileEntry(icb.Entry.Data, vcb_->SectorSize, &layout)))
    return Fail("the file tree is damaged: the folder at block %u does not read again",
                folder.Entry.LogicalBlockNumber);
  UCHAR* data = nullptr;
  ULONG size = 0;
  NtFinally freeData([&](bool) {
    if (data) ExFreePoolWithTag(data, kCheckTag);
  });
  if (!ReadFolder(&icb, layout, &data, &size)) return false;
  release.RunNow();

  constexpr ULONG kFixed = sizeof(udf::FileIdentifierDescriptor);
  bool first = true;
  for (ULONG at = 0; at < size;) {
    const UCHAR* fid = data + at;
    const ULONG folderBlock = folder.Entry.LogicalBlockNumber;
    if (size - at < kFixed || udf::TagIdentifierOf(fid) != udf::TAG_FID)
      return Fail("the file tree is damaged: the folder at block %u holds no identifier at byte %u", folderBlock, at);
    const ULONG length = (kFixed + UDF_FIELD(fid, FileIdentifierDescriptor, LengthOfImplementationUse) +
                          UDF_FIELD(fid, FileIdentifierDescriptor, LengthOfFileIdentifier) + 3) & ~3u;
    if (length > size - at || !UdfCheckDescriptorTag(context_, fid, udf::TAG_FID, length, udf::TagLocationOf(fid)))
      return Fail("the file tree is damaged: the folder at block %u has a damaged identifier at byte %u", folderBlock,
                  at);
    const UCHAR characteristics = UDF_FIELD(fid, FileIdentifierDescriptor, FileCharacteristics);
    const udf::LongAd target = UDF_FIELD(fid, FileIdentifierDescriptor, Icb);
    if (first) {
      if ((characteristics & (udf::FID_PARENT | udf::FID_DIRECTORY)) != (udf::FID_PARENT | udf::FID_DIRECTORY))
        return Fail("the file tree is damaged: the folder at block %u does not begin with its parent entry",
                    folderBlock);
      if (!folder.Streams && (target.ExtentLocation.LogicalBlockNumber != folder.Parent.LogicalBlockNumber ||
                              target.ExtentLocation.PartitionReferenceNumber != folder.Parent.PartitionReferenceNumber))
        return Fail("the file tree is damaged: the parent entry of the folder at block %u names another folder",
                    folderBlock);
    } else if (characteristics & udf::FID_PARENT) {
      return Fail("the file tree is damaged: the folder at block %u has a second parent entry at byte %u", folderBlock,
                  at);
    } else if (!(characteristics & udf::FID_DELETED)) {
      const bool isFolder = (characteristics & udf::FID_DIRECTORY) != 0;
      // Without the whole tree a file is counted by its name alone (its
      // entry is not read).
      if (!isFolder && !whole_ && !folder.Streams) {
        ++Files;
      } else if (!Visit(target, isFolder ? EntryRole::Folder : EntryRole::File, folder.Streams, folder.Entry,
                        isFolder ? "a folder" : "a file")) {
        return false;
      }
    }
    first = false;
    at += length;
  }
  if (first) return Fail("the file tree is damaged: the folder at block %u is empty", folder.Entry.LogicalBlockNumber);
  return true;
}

bool CTreeCheck::Run(const UCHAR* fsd) {
  if (!Prepare()) return false;
  const PPARTITION_TABLE t = vcb_->PartitionTable;
  // The File Set Descriptor (what may follow it in its extent, a
  // terminating descriptor, is no block anything would be lost from).
  udf::LongAd set;
  std::memcpy(&set, vcb_->FileSetLocation, sizeof set);
  if (!Use(set.ExtentLocation.PartitionReferenceNumber, set.ExtentLocation.LogicalBlockNumber, 1,
           "the File Set Descriptor"))
    return false;
  if ((vcb_->VcbState & VCB_STATE_SPACE_BITMAP) &&
      !Use(t->PhysicalReference, vcb_->SpaceSetExtent[1],
           ((vcb_->SpaceSetExtent[0] & kIcbLengthMask) + vcb_->SectorSize - 1) >> vcb_->SectorShift,
           "the space bitmap"))
    return false;
  if (!UseOwnFiles()) return false;

  const auto* f = reinterpret_cast<const udf::FileSetDescriptor*>(fsd);
  const udf::LbAddr root = f->RootDirectoryIcb.ExtentLocation;
  if (!Visit(f->RootDirectoryIcb, EntryRole::Folder, false, root, "the root folder")) return false;
  if ((f->SystemStreamDirectoryIcb.ExtentLength & kIcbLengthMask) &&
      !Visit(f->SystemStreamDirectoryIcb, EntryRole::StreamFolder, true, root, "the file set's stream folder"))
    return false;
  // Every folder, and with the whole tree every entry.
  // Each folder is copied out: its scan queues the folders it holds, which
  // may move the queue.
  for (ULONG next = 0; next < pendingCount_; ++next) {
    const PendingFolder folder = pending_[next];
    if (!ScanFolder(folder)) return false;
  }
  return true;
}

ULONG CTreeCheck::ClaimUsed() {
  ULONG claimed = 0;
  const PPARTITION_TABLE t = vcb_->PartitionTable;
  for (USHORT i = 0; i < t->EntryCount && i < UDF_MAX_PARTITION_MAPS; ++i)
    used_[i].ForEachRun([&](ULONG first, ULONG count) { claimed += UdfClaimBlocks(context_, vcb_, udf::LbAddr{first, i}, count); });
  return claimed;
}

// An entry is written twice, the metadata file's copy and the mirror's: a
// cut between them leaves the two apart in that block, one the tree names
// (the walk read and checked the metadata file's copy) or one only the
// bitmap holds in use (a new entry whose name the cut lost; it stays in
// use). A disc the next write-back closes must hold the same in both
// wherever the bitmap gives a block out.
ULONG CTreeCheck::MendMirror() {
  if (!(vcb_->VcbState & VCB_STATE_MIRROR_IN_USE)) return 0;
  const PPARTITION_TABLE t = vcb_->PartitionTable;
  USHORT reference = MAXUSHORT;
  for (USHORT i = 0; i < t->EntryCount && i < UDF_MAX_PARTITION_MAPS; ++i)
    if (t->Entries[i].Kind == PartitionMetadata) reference = i;
  if (reference == MAXUSHORT) return 0;
  const ULONG sector = vcb_->SectorSize;
  auto* copies = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 2 * size_t(sector), kCheckTag));
  if (!copies) return 0;
  NtFinally freeCopies([&](bool) { ExFreePoolWithTag(copies, kCheckTag); });
  UCHAR* const file = copies;
  UCHAR* const mirror = copies + sector;
  const bool bitmap = vcb_->SpaceManager && vcb_->SpaceManager->Type == UdfSpaceMetadataBitmap;
  ULONG mended = 0;
  for (ULONG b = 0; b < used_[reference].Size(); ++b) {
    if (!used_[reference].Test(b) &&
        !(bitmap && UdfFirstFreeBlock(context_, vcb_, udf::LbAddr{b, reference}, 1) == UDF_NO_BLOCK))
      continue;
    if (!NT_SUCCESS(UdfReadLogicalBlocks(context_, vcb_, reference, b, 1, file, FALSE))) continue;
    if (NT_SUCCESS(UdfReadLogicalBlocks(context_, vcb_, reference, b, 1, mirror, TRUE)) &&
        std::memcmp(file, mirror, sector) == 0)
      continue;
    ULONG device = UDF_NO_BLOCK;
    if (UdfMapLogicalBlockMirror(context_, vcb_, reference, b, 1, &device, TRUE) == 0 || device == UDF_NO_BLOCK)
      continue;
    if (NT_SUCCESS(UdfWriteAllocationBlocks(context_, vcb_, device, file, 1))) ++mended;
  }
  return mended;
}

// Keeps why the volume takes no changes, for the user: the NT popup, and the
// volume's record (the host's mount program says it).
void Refuse(PVCB vcb, const char* reason) {
  vcb->WriteRefusal = STATUS_DISK_CORRUPT_ERROR;
  ULONG n = 0;
  for (; reason[n] && n + 1 < UDF_REFUSAL_TEXT_CHARS; ++n) vcb->RefusalText[n] = WCHAR(UCHAR(reason[n]));
  vcb->RefusalText[n] = 0;
  UNICODE_STRING text{USHORT(n * sizeof(WCHAR)), USHORT(n * sizeof(WCHAR)), vcb->RefusalText};
  IoRaiseInformationalHardError(STATUS_DISK_CORRUPT_ERROR, &text, nullptr);
}

}  // namespace

BOOLEAN UdfCheckBeforeChanges(PIRP_CONTEXT context, PVCB vcb, const UCHAR* fsd, BOOLEAN leftOpen) {
  // Only a volume whose integrity descriptor the driver rewrites says it
  // was cut; a write-once volume's last table is recorded whole after what
  // it names, and a cut leaves the one before.
  const bool whole = leftOpen && UdfLvidRewritable(vcb);
  // A Metadata Bitmap File whose entry does not read is rebuilt from the
  // walk of a whole tree (a volume a cut left open). On a volume closed
  // cleanly nothing else tells which metadata blocks are free: the space
  // manager refused it, and the user is told why (a volume read-only for
  // another reason, a drive that does not write the medium, is not).
  if (vcb->MetadataBitmapUnread && !whole &&
      (!(vcb->VcbState & VCB_STATE_READ_ONLY) || vcb->WriteRefusal == STATUS_DISK_CORRUPT_ERROR)) {
    UdfAcquireVcbMutex(context, vcb);
    vcb->VcbState |= VCB_STATE_READ_ONLY;
    UdfReleaseVcbMutex(context, vcb);
    Refuse(vcb, "the space records are damaged: the metadata bitmap's File Entry does not read");
    return FALSE;
  }
  if (vcb->VcbState & VCB_STATE_READ_ONLY) return TRUE;
  CTreeCheck check(context, vcb, whole);
  // A read that raises (the medium gone, a block that does not read) ends
  // the check: what was not checked is not written.
  bool sound = false;
  NtTryExcept([&] { sound = check.Run(fsd); },
              [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
              [&](NTSTATUS code) {
                context->ExceptionStatus = STATUS_SUCCESS;
                char reason[64];
                std::snprintf(reason, sizeof reason, "the disc could not be read to check it (status 0x%08X)",
                              static_cast<unsigned>(code));
                check.Fail("%s", reason);
              });
  if (sound && !whole) {
    // The counts the next write-back records are the tree's.
    UdfAcquireAllocationMutex(context, vcb);
    if (vcb->FileCount != MAXULONG) vcb->FileCount = check.Files;
    if (vcb->DirectoryCount != MAXULONG) vcb->DirectoryCount = check.Folders;
    UdfReleaseAllocationMutex(context, vcb);
  }
  if (sound && whole) {
    check.ClaimUsed();
    // A mirror left behind where a read fails stays as it is.
    NtTryExcept([&] { check.MendMirror(); },
                [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
                [&](NTSTATUS) { context->ExceptionStatus = STATUS_SUCCESS; });
    // The counts and the next unique id the tree has; the integrity
    // descriptor on the disc says open until the write-back closes it
    // with them.
    UdfAcquireAllocationMutex(context, vcb);
    if (vcb->FileCount != MAXULONG) vcb->FileCount = check.Files;
    if (vcb->DirectoryCount != MAXULONG) vcb->DirectoryCount = check.Folders;
    ULONGLONG next = check.LargestUniqueId + 1;
    if (next < kFirstUniqueId) next = kFirstUniqueId;
    if (next > vcb->VolumeUniqueId) vcb->VolumeUniqueId = next;
    if (vcb->SpaceManager) vcb->SpaceManager->StateDirty = TRUE;
    UdfReleaseAllocationMutex(context, vcb);
    vcb->IntegrityOpen = TRUE;
    vcb->IntegrityOpenOnDisc = TRUE;
    // Written back, and closed once idle, whether or not a change follows.
    UdfArmAllocationTimer(context, vcb);
  }
  if (sound) return TRUE;
  UdfAcquireVcbMutex(context, vcb);
  vcb->VcbState |= VCB_STATE_READ_ONLY;
  UdfReleaseVcbMutex(context, vcb);
  Refuse(vcb, check.Reason());
  return FALSE;
}
