// The entry points IFSMgr calls: the volume function table and the handle
// functions of files and find handles. The reader is read-only: every call
// that would change the volume is refused.
#include <cstring>
#include <vector>

#include "nodes.h"
#include "sector_cache.h"

namespace telvorax {

// Stores the error code in the request and returns that same value. Every handler in this file
// follows this pattern, so IFSMgr can read the result from either place.
int FailGeneral(ioreq* ir) { return ir->ir_error = ERR_GEN_FAILURE; }

namespace {

int FailUnsupported(ioreq* ir) { return ir->ir_error = ERR_GEN_FAILURE; }

// The caller gets back the value as stored in ir_error, so a code that does not fit in 16 bits
// comes back narrowed.
int Answer(ioreq* ir, int rc) { return ir->ir_error = int16_t(rc); }

// Holds the volume's mutex for the rest of the enclosing scope. Every early return after the lock
// is taken releases it through the destructor.
struct VolumeLock {
  UdfVolume* V;
  explicit VolumeLock(UdfVolume* v) : V(v) { _EnterMutex(v->Mutex, 0x15); }
  ~VolumeLock() { _LeaveMutex(V->Mutex); }
};

UdfVolume* VolumeOf(ioreq* ir) { return static_cast<UdfVolume*>(ir->ir_rh); }

OpenFile* FileOf(ioreq* ir) { return static_cast<OpenFile*>(ir->ir_fh); }

int FileRead(ioreq* ir);
int FileWrite(ioreq* ir);

// Fills both table slots whose calls would alter the volume. A request without a volume handle
// gets ERR_INVALID_DATA, a volume whose medium left gets ERR_VOLUME_GONE, and anything else is
// denied.
int VolRefuseChange(ioreq* ir) {
  UdfVolume* v = VolumeOf(ir);
  if (v == nullptr) return Answer(ir, ERR_INVALID_DATA);
  return Answer(ir, v->Gone ? ERR_VOLUME_GONE : ERR_ACCESS_DENIED);
}

int VolDir(ioreq* ir) {
  UdfVolume* v = VolumeOf(ir);
  if (v->Gone) return Answer(ir, ERR_VOLUME_GONE);
  VolumeLock lock(v);
  // Sub-functions 0 and 1 are refused. 2 checks that the path names a directory. 3 and 4 rebuild
  // the path from the names the volume records.
  switch (ir->ir_flags) {
    case 0:
    case 1:
      return Answer(ir, ERR_ACCESS_DENIED);
    case 2: {
      UdfNode* node = nullptr;
      int rc = WalkPath(v, ir->ir_ppath, &node);
      if (rc == 0 && node->Kind != NODE_DIRECTORY) rc = ERR_PATH_NOT_FOUND;
      PutNode(node);
      // The caller asked for a directory, so a missing last element is reported as a missing path.
      return Answer(ir, rc == ERR_FILE_NOT_FOUND ? ERR_PATH_NOT_FOUND : rc);
    }
    case 3:
    case 4: {
      // The path rebuilt from the nodes' names into the second path buffer
      // (ir_aux1, ir_length bytes), never past its end.
      auto* out = reinterpret_cast<uint8_t*>(ir->ir_aux1);
      // used starts past the 4-byte header, that is the total length word and the prefix word,
      // which are written once the loop ends.
      uint32_t capacity = ir->ir_length, used = 4;
      // Six bytes is the header plus the closing zero word, the least an empty path needs.
      if (out == nullptr || capacity < 6) return Answer(ir, ERR_PATH_NOT_FOUND);
      const auto* in = reinterpret_cast<const uint8_t*>(ir->ir_ppath);
      uint32_t total = Le16(in);
      // partial starts as the input's header and gains one element per turn. Each WalkPath call
      // therefore resolves a longer prefix: for a\b the first turn walks "a" and the second "a\b".
      std::vector<uint8_t> partial(in, in + 4);
      UdfNode* node = nullptr;
      for (uint32_t at = 4; at + 2 <= total;) {
        uint32_t elementLength = Le16(in + at);
        // An element's length counts its own 2-byte length word. Below 2 the walk would not move
        // on, and past total the element runs off the input.
        if (elementLength < 2 || at + elementLength > total) return Answer(ir, ERR_PATH_NOT_FOUND);
        partial.insert(partial.end(), in + at, in + at + elementLength);
        at += elementLength;
        // The header's total is rewritten to cover only the prefix copied so far, so WalkPath
        // stops at the current element.
        uint16_t length = uint16_t(partial.size());
        std::memcpy(partial.data(), &length, 2);
        partial.push_back(0), partial.push_back(0);
        int rc = WalkPath(v, reinterpret_cast<const ParsedPath*>(partial.data()), &node);
        // Removing the terminator lets the next element be appended right after the current one.
        partial.pop_back(), partial.pop_back();  // the terminator WalkPath needed
        if (rc != 0) return Answer(ir, ERR_PATH_NOT_FOUND);
        // Sub-function 3 returns short names and 4 returns long names; the name is stored as
        // 16-bit characters.
        const uint16_t* name = ir->ir_flags == 3 ? node->ShortName : node->LongName;
        uint32_t chars = ir->ir_flags == 3 ? node->ShortLength : node->LongLength;
        // Room is needed for the element's length word, its characters and the final zero word.
        // With capacity 20 and used 4, a 5-character name needs 4+2+10+2 = 18 and fits, leaving
        // used at 16.
        if (used + 2 + chars * 2 + 2 > capacity) {
          PutNode(node);
          return Answer(ir, ERR_PATH_NOT_FOUND);
        }
        uint16_t elementBytes = uint16_t(2 + chars * 2);
        std::memcpy(out + used, &elementBytes, 2);
        std::memcpy(out + used + 2, name, chars * 2);
        used += elementBytes;
        PutNode(node);
      }
      // The total counts the header and elements but not the zero word written after them.
      uint16_t totalOut = uint16_t(used), prefix = 0;
      std::memcpy(out, &totalOut, 2);
      std::memcpy(out + 2, &prefix, 2);
      std::memset(out + used, 0, 2);
      return Answer(ir, 0);
    }
    default:
      return Answer(ir, ERR_INVALID_FUNCTION);
  }
}

// Milliseconds become hundredths of a second: 1234 ms gives 123. A zero date also zeroes the
// hundredths.
void DosTimeFields(ioreq* ir, uint32_t dos, uint32_t ms) {
  ir->ir_dostime = dos;
  ir->ir_options = uint16_t(dos != 0 ? ms / 10 : 0);
}

int VolFileAttrib(ioreq* ir) {
  UdfVolume* v = VolumeOf(ir);
  if (v->Gone) return Answer(ir, ERR_VOLUME_GONE);
  uint8_t sub = ir->ir_flags;
  // Only the even sub-functions 0, 2, 4, 6 and 8 are answered; every other value is rejected
  // before the path is walked.
  if (sub != 0 && sub != 2 && sub != 4 && sub != 6 && sub != 8) return Answer(ir, ERR_INVALID_FUNCTION);
  VolumeLock lock(v);
  UdfNode* node = nullptr;
  int rc = WalkPath(v, ir->ir_ppath, &node);
  if (rc != 0) return Answer(ir, rc);
  FileInfo info;
  GetFileInfo(node, &info);
  PutNode(node);
  switch (sub) {
    case 0: ir->ir_attr = info.Attributes; break;
    // Sizes above 4 GiB are cut to their low 32 bits here.
    case 2: ir->ir_size = uint32_t(info.Size); break;
    case 4: DosTimeFields(ir, info.ModifiedDos, info.ModifiedMs); break;
    // This time is always reported as zero, with zero hundredths.
    case 6: DosTimeFields(ir, 0, 0); break;
    case 8: DosTimeFields(ir, info.CreatedDos, info.CreatedMs); break;
  }
  return Answer(ir, 0);
}

int VolFlush(ioreq* ir) {
  UdfVolume* v = VolumeOf(ir);
  if (v->Gone) return Answer(ir, ERR_VOLUME_GONE);
  VolumeLock lock(v);
  if (ir->ir_options == 1) {
    // The block holding the sparing table stays: the volume points into it.
    CacheFlushVolume(g_Reader.Cache, v, true);
    return Answer(ir, 0);
  }
  // Sub-function 2 is rejected. Any value other than 1 or 2 succeeds with nothing done.
  return Answer(ir, ir->ir_options == 2 ? ERR_INVALID_FUNCTION : 0);
}

int VolGetDiskInfo(ioreq* ir) {
  UdfVolume* v = VolumeOf(ir);
  if (v->Gone) return Answer(ir, ERR_VOLUME_GONE);
  ir->ir_length = kSectorSize;
  ir->ir_attr = 8;                  // sectors per cluster
  // Capacity is in sectors: 2,295,104 sectors give 286,888 clusters. A remainder of fewer than 8
  // sectors is dropped.
  ir->ir_size = v->Capacity / 8;    // total clusters
  ir->ir_pos = 0;                   // free clusters
  return Answer(ir, 0);
}

// Callback for IFSMgr_CheckAccessConflict. The context is the (volume, node) pair, and it reports
// the index-th open of that node in open-list order. With three opens of the node, index 2 gives
// the third, and index 3 returns false.
bool EnumOpens(void* context, int index, uint8_t* access, uint8_t* share) {
  auto* args = static_cast<std::pair<UdfVolume*, UdfNode*>*>(context);
  int seen = 0;
  for (void* n = List_Get_First(args->first->OpenFiles); n != nullptr; n = List_Get_Next(args->first->OpenFiles, n)) {
    auto* f = static_cast<OpenFile*>(n);
    if (f->Node != args->second) continue;
    if (seen++ == index) {
      *access = f->Access;
      *share = f->Share;
      return true;
    }
  }
  return false;
}

int VolOpen(ioreq* ir) {
  UdfVolume* v = VolumeOf(ir);
  if (v->Gone) return Answer(ir, ERR_VOLUME_GONE);
  static const hndlmisc* misc = &UdfFileMisc;
  // A label open still gets the handle functions filled in but is always denied.
  if (ir->ir_attr & FILE_ATTRIBUTE_LABEL) {
    if (ir->ir_hfunc != nullptr) *ir->ir_hfunc = hndlfunc{FileRead, FileWrite, misc};
    return Answer(ir, ERR_ACCESS_DENIED);
  }
  VolumeLock lock(v);
  UdfNode* node = nullptr;
  int rc = WalkPath(v, ir->ir_ppath, &node);
  // A missing file is reported as access denied instead of not found when option bit 0x10 is set.
  if (rc != 0) return Answer(ir, rc == ERR_FILE_NOT_FOUND && (ir->ir_options & 0x10) ? ERR_ACCESS_DENIED : rc);
  // Directories and entries that IsHiddenEntry accepts cannot be opened as files. Asking to create
  // a file that exists gives ERR_FILE_EXISTS.
  if (node->Kind == NODE_DIRECTORY || IsHiddenEntry(node->LongName, node->LongLength, node->FidCharacteristics))
    rc = ERR_ACCESS_DENIED;
  else if (ir->ir_options == ACTION_CREATENEW)
    rc = ERR_FILE_EXISTS;
  FileInfo info{};
  if (rc == 0) {
    GetFileInfo(node, &info);
    // The low three flag bits hold the access mode and bits 4 to 6 the share mode; the same split
    // is stored in the OpenFile.
    uint8_t access = ir->ir_flags & 0x07;
    if ((access == ACCESS_WRITEONLY || access == ACCESS_READWRITE) && (info.Attributes & FILE_ATTRIBUTE_READONLY))
      rc = ERR_ACCESS_DENIED;
  }
  if (rc == 0) {
    std::pair<UdfVolume*, UdfNode*> args{v, node};
    uint8_t dummyAccess, dummyShare;
    // The conflict check runs only when the node already has at least one open; probing index 0
    // answers that.
    if (EnumOpens(&args, 0, &dummyAccess, &dummyShare))
      rc = IFSMgr_CheckAccessConflict(ir->ir_flags & 0x07, ir->ir_flags & 0x70, EnumOpens, &args);
  }
  if (rc == 0 && (ir->ir_options & ACTION_REPLACEEXISTING)) rc = ERR_ACCESS_DENIED;
  OpenFile* f = nullptr;
  if (rc == 0) {
    f = static_cast<OpenFile*>(List_Allocate(v->OpenFiles));
    if (f == nullptr) rc = ERR_NO_MEMORY;
  }
  // The node reference WalkPath took is dropped on every failure. On success the OpenFile keeps it
  // until FileClose's final close.
  if (rc != 0) {
    PutNode(node);
    return Answer(ir, rc);
  }
  *f = OpenFile{node, uint8_t(ir->ir_flags & 0x07), uint8_t(ir->ir_flags & 0x70)};
  List_Attach(v->OpenFiles, f);
  // The reported action is always open-existing, since nothing can be created.
  ir->ir_options = ACTION_OPENEXISTING;
  ir->ir_fh = f;
  ir->ir_attr = info.Attributes;
  ir->ir_size = uint32_t(info.Size);
  ir->ir_dostime = info.ModifiedDos;
  if (ir->ir_hfunc != nullptr) *ir->ir_hfunc = hndlfunc{FileRead, FileWrite, misc};
  return Answer(ir, 0);
}

int VolQuery(ioreq* ir) {
  UdfVolume* v = VolumeOf(ir);
  if (v->Gone) return Answer(ir, ERR_VOLUME_GONE);
  if (ir->ir_options != 2) return Answer(ir, ERR_INVALID_FUNCTION);
  // The name has 7 characters. It is copied into a buffer zeroed over its whole length and cut to
  // that length when the buffer is shorter.
  static const char kName[] = "KSO_UDF";
  if (ir->ir_data != nullptr) {
    std::memset(ir->ir_data, 0, ir->ir_length);
    std::memcpy(ir->ir_data, kName, ir->ir_length < 7 ? ir->ir_length : 7);
  }
  ir->ir_length = 0x0104007F;
  ir->ir_options = 0x4006;
  ir->ir_aux2 = 4096;
  return Answer(ir, 0);
}

int VolDisconnect(ioreq* ir) {
  UdfVolume* v = VolumeOf(ir);
  // Bit 0x2000 of the device's CD flags, cleared at mount, gets its saved value back only when the
  // medium is gone and the device is a CD-ROM.
  if (v->Gone && v->Dcb->DCB_device_type == DCB_type_cdrom)
    v->Dcb->DCB_cd_flags = (v->Dcb->DCB_cd_flags & ~0x2000u) | (v->SavedDeviceFlag & 0x2000u);
  // The VRP's pointers are cleared only while they still point at this volume.
  if (v->Vrp != nullptr && v->Vrp->VRP_fsd_hvol == v) {
    v->Vrp->VRP_fsd_hvol = nullptr;
    v->Vrp->VRP_fsd_entry = nullptr;
  }
  // The volume's memory is freed here, so nothing may touch v after this call.
  TearDownVolume(v);
  return Answer(ir, 0);
}

int VolIoctl16Drive(ioreq* ir) { return DriveIoctl16(ir); }

// File handles. They answer for a volume whose medium went away instead of
// reading what the next disc holds.
int FileRead(ioreq* ir) {
  OpenFile* f = FileOf(ir);
  if (f == nullptr) return Answer(ir, ERR_INVALID_HANDLE);
  UdfVolume* v = f->Node->Volume;
  // A handle on a volume whose medium left reports zero bytes and ERR_VOLUME_GONE.
  if (v->Gone) {
    ir->ir_length = 0;
    return Answer(ir, ERR_VOLUME_GONE);
  }
  VolumeLock lock(v);
  uint64_t size = NodeSize(f->Node);
  uint32_t count = ir->ir_length;
  // The count is clamped to the bytes left in the file. With size 1000 and pos 900, a request for
  // 200 reads 100; with pos 1200, it succeeds with zero bytes.
  if (ir->ir_pos >= size) count = 0;
  else if (count > size - ir->ir_pos) count = uint32_t(size - ir->ir_pos);
  // Byte-range locks are checked only when there is something to read.
  int rc = count == 0 ? 0 : IFSMgr_CheckLocks(f->Node->Locks, ir->ir_pos, count, ir->ir_pid, f, 0);
  uint32_t done = 0;
  if (rc == 0 && count != 0) rc = ReadFileData(v, f->Node, static_cast<uint8_t*>(ir->ir_data), ir->ir_pos, count, &done);
  if (rc != 0) {
    ir->ir_length = 0;
    return Answer(ir, rc);
  }
  ir->ir_length = done;
  // The position moves on by what was actually read, so sequential reads continue where the last
  // one ended.
  ir->ir_pos += done;
  return Answer(ir, 0);
}

int FileWrite(ioreq* ir) {
  // Writes always report zero bytes and are denied.
  ir->ir_length = 0;
  return Answer(ir, ERR_ACCESS_DENIED);
}

int FileSeek(ioreq* ir) {
  OpenFile* f = FileOf(ir);
  if (f == nullptr) return Answer(ir, ERR_INVALID_HANDLE);
  if (f->Node->Volume->Gone) return Answer(ir, ERR_VOLUME_GONE);
  // Only mode 2 changes ir_pos, adding the file size (cut to 32 bits) to the offset given. With
  // size 5000 and offset 0, ir_pos ends at 5000.
  if (ir->ir_flags == 2) ir->ir_pos += uint32_t(NodeSize(f->Node));
  return Answer(ir, 0);
}

// The volume's Gone flag is not checked, so a handle can still be closed after its medium left.
int FileClose(ioreq* ir) {
  OpenFile* f = FileOf(ir);
  if (f == nullptr) return Answer(ir, ERR_INVALID_HANDLE);
  UdfVolume* v = f->Node->Volume;
  VolumeLock lock(v);
  // Flag 1 removes only the calling process's locks of this handle.
  if (ir->ir_flags == 1) IFSMgr_RemoveLocks(&f->Node->Locks, ir->ir_pid, f);
  // Flag 2 is the final close. It drops every lock the handle holds, releases its node reference,
  // frees the OpenFile and clears ir_fh.
  if (ir->ir_flags == 2) {
    IFSMgr_RemoveLocks(&f->Node->Locks, 0xFFFFFFFF, f);
    PutNode(f->Node);
    List_Remove(v->OpenFiles, f);
    List_Deallocate(v->OpenFiles, f);
    ir->ir_fh = nullptr;
  }
  return Answer(ir, 0);
}

int FileCommit(ioreq* ir) { return Answer(ir, 0); }

// Locks live on the node, so every handle to the same file sees them. The region starts at ir_pos
// and its length is in ir_aux1.
int FileLocks(ioreq* ir) {
  OpenFile* f = FileOf(ir);
  if (f == nullptr) return Answer(ir, ERR_INVALID_HANDLE);
  UdfVolume* v = f->Node->Volume;
  if (v->Gone) return Answer(ir, ERR_VOLUME_GONE);
  VolumeLock lock(v);
  if (ir->ir_flags == 0)
    return Answer(ir, IFSMgr_LockFile(&f->Node->Locks, ir->ir_pos, uint32_t(ir->ir_aux1), ir->ir_pid, f, ir->ir_options));
  if (ir->ir_flags == 1)
    return Answer(ir, IFSMgr_UnlockFile(&f->Node->Locks, ir->ir_pos, uint32_t(ir->ir_aux1), ir->ir_pid, f, ir->ir_options));
  return Answer(ir, ERR_INVALID_FUNCTION);
}

int FileTimes(ioreq* ir) {
  OpenFile* f = FileOf(ir);
  if (f == nullptr) return Answer(ir, ERR_INVALID_HANDLE);
  UdfVolume* v = f->Node->Volume;
  if (v->Gone) return Answer(ir, ERR_VOLUME_GONE);
  // Sub-functions 1, 5 and 7 are denied. 0, 4 and 6 report the same times as VolFileAttrib's 4, 6
  // and 8.
  if (ir->ir_flags == 1 || ir->ir_flags == 5 || ir->ir_flags == 7) return Answer(ir, ERR_ACCESS_DENIED);
  if (ir->ir_flags != 0 && ir->ir_flags != 4 && ir->ir_flags != 6) return Answer(ir, ERR_INVALID_FUNCTION);
  VolumeLock lock(v);
  FileInfo info;
  GetFileInfo(f->Node, &info);
  if (ir->ir_flags == 0) DosTimeFields(ir, info.ModifiedDos, info.ModifiedMs);
  else if (ir->ir_flags == 4) DosTimeFields(ir, 0, 0);
  else DosTimeFields(ir, info.CreatedDos, info.CreatedMs);
  return Answer(ir, 0);
}

// Only sub-function 0 is answered. It fills the whole structure at ir_data, which must point at
// one.
int HandleEnumOf(ioreq* ir, UdfNode* node) {
  if (ir->ir_flags != 0) return Answer(ir, ERR_INVALID_FUNCTION);
  if (node == nullptr) return Answer(ir, ERR_INVALID_HANDLE);
  UdfVolume* v = node->Volume;
  if (v->Gone) return Answer(ir, ERR_VOLUME_GONE);
  VolumeLock lock(v);
  FileInfo info;
  GetFileInfo(node, &info);
  auto* bh = static_cast<_BY_HANDLE_FILE_INFORMATION*>(ir->ir_data);
  std::memset(bh, 0, sizeof *bh);
  bh->bhfi_dwFileAttributes = info.Attributes;
  // Both times go through NetFileTime and are split into low and high 32-bit halves.
  uint64_t created = NetFileTime(info.CreatedDos, info.CreatedMs);
  uint64_t modified = NetFileTime(info.ModifiedDos, info.ModifiedMs);
  bh->bhfi_ftCreationTime = {uint32_t(created), uint32_t(created >> 32)};
  bh->bhfi_ftLastWriteTime = {uint32_t(modified), uint32_t(modified >> 32)};
  bh->bhfi_dwVolumeSerialNumber = v->Serial;
  bh->bhfi_nFileSizeHigh = uint32_t(info.Size >> 32);
  bh->bhfi_nFileSizeLow = uint32_t(info.Size);
  // The link count is always reported as 1, and the file index is the node's UniqueId split into
  // two halves.
  bh->bhfi_nNumberOfLinks = 1;
  bh->bhfi_nFileIndexHigh = uint32_t(info.UniqueId >> 32);
  bh->bhfi_nFileIndexLow = uint32_t(info.UniqueId);
  return Answer(ir, 0);
}

// A file handle and a find handle each lead to their node.
int HandleEnum(ioreq* ir) { return HandleEnumOf(ir, FileOf(ir) != nullptr ? FileOf(ir)->Node : nullptr); }
int FindHandleEnum(ioreq* ir) {
  auto* c = static_cast<FindContext*>(ir->ir_fh);
  return HandleEnumOf(ir, c != nullptr ? c->Dir : nullptr);
}

}  // namespace

// Handed to IFSMgr by MountUdfVolume. VolRefuseChange fills two slots, and three slots only fail.
const volfunc UdfVolFunc = {IFS_VERSION, IFS_REVISION, NUM_VOLFUNC,
                            {VolRefuseChange, VolDir, VolFileAttrib, VolFlush, VolGetDiskInfo, VolOpen,
                             VolRefuseChange, VolSearch, VolQuery, VolDisconnect, FailGeneral, VolIoctl16Drive,
                             FailUnsupported, VolFindOpen, FailUnsupported}};

// Given to every opened file through ir_hfunc, together with FileRead and FileWrite. The two slots
// after FileTimes only fail.
const hndlmisc UdfFileMisc = {IFS_VERSION, IFS_REVISION, NUM_HNDLMISC,
                              {FileSeek, FileClose, FileCommit, FileLocks, FileTimes, FailUnsupported, FailUnsupported,
                               HandleEnum}};

// For find handles only FindHandleClose and FindHandleEnum do work; every other slot fails.
const hndlmisc UdfFindMisc = {IFS_VERSION, IFS_REVISION, NUM_HNDLMISC,
                              {FailGeneral, FindHandleClose, FailGeneral, FailGeneral, FailGeneral, FailGeneral,
                               FailGeneral, FindHandleEnum}};

}  // namespace telvorax
