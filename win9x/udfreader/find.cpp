// Directory searches: Win32-style find handles and DOS-style searches.
#include <cstring>

#include "nodes.h"

namespace telvorax {
namespace {

// Bits 8-13 of the search value name attributes a file must have. Of hidden, system, label and
// directory (0x1E), a file may carry only those the search allows, while read-only and archive
// never exclude a file. Example: a hidden directory (0x12) searched with 0x10 leaves 0x02
// unallowed, so it is rejected.
bool AttributesAllowed(uint32_t file, uint32_t search) {
  uint32_t required = (search >> 8) & 0x3F;
  if ((file & required) != required) return false;
  return (file & 0x1E & ~(search & 0x1E)) == 0;
}

// Splits a 64-bit time into its low and high 32-bit halves.
void PutTime(_FILETIME& out, uint64_t t) { out = {uint32_t(t), uint32_t(t >> 32)}; }

// The whole record is zeroed first, so the copied names, at most 259 and 13 code units, are
// followed by zeros that terminate them.
void FillFindData(_WIN32_FIND_DATA* fd, const FileInfo& info, const uint16_t* longName, int longLength,
                  const uint16_t* shortName, int shortLength) {
  std::memset(fd, 0, sizeof *fd);
  fd->dwFileAttributes = info.Attributes;
  PutTime(fd->ftCreationTime, NetFileTime(info.CreatedDos, info.CreatedMs));
  PutTime(fd->ftLastWriteTime, NetFileTime(info.ModifiedDos, info.ModifiedMs));
  fd->nFileSizeHigh = uint32_t(info.Size >> 32);
  fd->nFileSizeLow = uint32_t(info.Size);
  if (longLength > 0) std::memcpy(fd->cFileName, longName, size_t(longLength > 259 ? 259 : longLength) * 2);
  if (shortLength > 0) std::memcpy(fd->cAlternateFileName, shortName, size_t(shortLength > 13 ? 13 : shortLength) * 2);
}

// Long-name searches match the long name, made null-terminated. Other searches match the short
// name in FCB form, the same form FindFirst stored the pattern in.
bool MatchName(const FindContext* c, const uint16_t* longName, int longLength, const uint16_t* shortName,
               int shortLength) {
  uint16_t name[kMaxLongName + 1];
  if (c->MatchMode == UFLG_NT) {
    std::memcpy(name, longName, size_t(longLength) * 2);
    name[longLength] = 0;
  } else {
    FcbForm(shortName, shortLength, name);
  }
  return IFSMgr_MetaMatch(c->Pattern, name, c->MatchMode);
}

}  // namespace

// Releases the directory node reference taken when the context was made, then frees the context;
// null does nothing.
void CloseFindContext(FindContext* c) {
  if (c == nullptr) return;
  PutNode(c->Dir);
  _HeapFree(c, 0);
}

// Gives one entry per call, resuming from the context: Phase 0 produces the dot entries, and Phase
// 1 walks directory entries from Position. Returns 0 with fd filled, or an error when nothing more
// is found.
int FindNext(UdfVolume* v, FindContext* c, _WIN32_FIND_DATA* fd) {
  static const uint16_t kDot[] = {'.'}, kDotDot[] = {'.', '.'};
  bool root = c->Dir->OwnBlock == v->RootLocation;
  if (c->Phase == 0) {
    if (!root && (c->Attributes & 0x10) && !(c->Attributes & 0x2E00)) {  // requires no hidden, system, label, archive
      // Counter starts at 1 and doubles as the name length: 1 gives "." and 2 gives "..". It
      // advances before matching, so the next call continues past the entry just returned.
      // Attributes 0x11 mark both as read-only directories.
      while (c->Counter <= 2) {
        int n = c->Counter++;
        if (MatchName(c, n == 1 ? kDot : kDotDot, n, n == 1 ? kDot : kDotDot, n)) {
          FileInfo info{};
          info.Attributes = 0x11;
          FillFindData(fd, info, n == 1 ? kDot : kDotDot, n, n == 1 ? kDot : kDotDot, n);
          return 0;
        }
      }
    }
    // Reached once both dot entries are done or are not wanted.
    c->Phase = 1;
  }
  uint64_t size = NodeSize(c->Dir);
  while (c->Position < size) {
    FidView fid;
    int rc = ReadFid(v, c->Dir, c->Position, &fid);
    // A read failure is kept and Position moves to the end, so this call and every later one
    // return the same error without reading again.
    if (rc != 0) {
      c->LastError = rc;
      c->Position = uint32_t(size);
      break;
    }
    // Advances before any filtering, so a skipped entry is never read again.
    c->Position = fid.Next;
    if (fid.Characteristics & 0x0C) continue;  // deleted and parent entries
    uint16_t longName[kMaxLongName], shortName[13];
    int longLength = 0, shortLength = 0;
    FidNames(v, c->Dir, fid, longName, &longLength, shortName, &shortLength);
    if (root && IsHiddenEntry(longName, longLength, fid.Characteristics)) continue;
    UdfNode* node = nullptr;
    // An entry whose node cannot be had is skipped rather than ending the search. A node that is
    // found is released as soon as its information is copied.
    if (GetNode(v, longName, longLength, shortName, shortLength, fid.Partition, fid.Block,
                (fid.Characteristics & 0x02) ? NODE_DIRECTORY : NODE_FILE, fid.Characteristics, c->Dir, &node) != 0)
      continue;
    FileInfo info;
    GetFileInfo(node, &info);
    PutNode(node);
    if (!AttributesAllowed(info.Attributes, c->Attributes)) continue;
    if (!MatchName(c, longName, longLength, shortName, shortLength)) continue;
    FillFindData(fd, info, longName, longLength, shortName, shortLength);
    return 0;
  }
  // A stored read error is returned in preference to ERR_NO_MORE_FILES.
  return c->LastError != 0 ? c->LastError : ERR_NO_MORE_FILES;
}

// A find on the volume: with wildcards a context is made (and returned);
// without, the one entry named is answered.
int FindFirst(UdfVolume* v, const ParsedPath* path, uint32_t attributes, _WIN32_FIND_DATA* fd, FindContext** out) {
  *out = nullptr;
  // A label search, where the low byte is exactly the label attribute, answers with the volume
  // label and its upper-cased copy as the short name. It returns not found when the volume has no
  // label.
  if ((attributes & 0xFF) == FILE_ATTRIBUTE_LABEL) {
    if (v->LabelLength == 0) return ERR_FILE_NOT_FOUND;
    FileInfo info{};
    info.Attributes = FILE_ATTRIBUTE_LABEL;
    uint16_t upper[13];
    for (uint32_t i = 0; i < v->LabelLength; ++i) upper[i] = UniToUpper(v->Label[i]);
    FillFindData(fd, info, v->Label, int(v->LabelLength), upper, int(v->LabelLength));
    return 0;
  }
  if (attributes & FILE_FLAG_WILDCARDS) {
    UdfNode* dir = nullptr;
    const uint16_t* pattern = nullptr;
    int length = 0;
    // dir comes back holding a node reference, and the last path component comes back as the
    // pattern. The reference passes to the context, or is dropped if the context cannot be made.
    int rc = WalkDirectoryPart(v, path, &dir, &pattern, &length);
    if (rc != 0) return rc;
    auto* c = static_cast<FindContext*>(_HeapAllocate(sizeof(FindContext), HEAPZEROINIT));
    if (c == nullptr) {
      PutNode(dir);
      return ERR_NO_MEMORY;
    }
    c->Dir = dir;
    // Counter 1 makes the first FindNext start with ".".
    c->Counter = 1;
    c->Attributes = attributes;
    c->LongNameFlag = attributes & (FILE_FLAG_IS_LFN | FILE_FLAG_HAS_STAR);
    // Long-name or star patterns are matched as given, capped at 255 code units. Other patterns,
    // and empty long-name ones, are converted to FCB form.
    c->MatchMode = c->LongNameFlag != 0 ? UFLG_NT : UFLG_DOS;
    if (length > 255) length = 255;
    if (c->LongNameFlag != 0 && length > 0) std::memcpy(c->Pattern, pattern, size_t(length) * 2);
    else FcbForm(pattern, length, c->Pattern);
    // The first match is found now. If there is none, the context and its directory reference are
    // released and no handle is returned.
    rc = FindNext(v, c, fd);
    if (rc != 0) {
      CloseFindContext(c);
      return rc;
    }
    *out = c;
    return 0;
  }
  // Without wildcards, the named entry itself is looked up and returned when its attributes pass.
  UdfNode* node = nullptr;
  int rc = WalkPath(v, path, &node);
  if (rc != 0) return rc;
  FileInfo info;
  GetFileInfo(node, &info);
  if (!AttributesAllowed(info.Attributes, attributes)) rc = ERR_FILE_NOT_FOUND;
  else FillFindData(fd, info, node->LongName, node->LongLength, node->ShortName, node->ShortLength);
  PutNode(node);
  return rc;
}

int FindHandleNext(ioreq* ir) {
  auto* c = static_cast<FindContext*>(ir->ir_fh);
  if (c == nullptr) return ir->ir_error = ERR_INVALID_HANDLE;
  // A handle reaches its volume through its directory node.
  UdfVolume* v = c->Dir->Volume;
  // A volume whose medium went away answers for it; its nodes are not read.
  if (v->Gone) return ir->ir_error = ERR_VOLUME_GONE;
  _EnterMutex(v->Mutex, 0x15);
  int rc = FindNext(v, c, static_cast<_WIN32_FIND_DATA*>(ir->ir_data));
  _LeaveMutex(v->Mutex);
  return ir->ir_error = int16_t(rc);
}

int FindHandleClose(ioreq* ir) {
  auto* c = static_cast<FindContext*>(ir->ir_fh);
  if (c == nullptr) return ir->ir_error = ERR_INVALID_HANDLE;
  // No check for a vanished volume is made here: the context is freed either way, and the handle
  // is cleared.
  UdfVolume* v = c->Dir->Volume;
  _EnterMutex(v->Mutex, 0x15);
  CloseFindContext(c);
  _LeaveMutex(v->Mutex);
  ir->ir_fh = nullptr;
  return ir->ir_error = 0;
}

extern const hndlmisc UdfFindMisc;
int FailGeneral(ioreq* ir);

int VolFindOpen(ioreq* ir) {
  auto* v = static_cast<UdfVolume*>(ir->ir_rh);
  if (v->Gone) return ir->ir_error = ERR_VOLUME_GONE;
  _EnterMutex(v->Mutex, 0x15);
  FindContext* c = nullptr;
  // FindFirst sets c to null on failure, so ir_fh is null then. The handle's next and close
  // functions are installed only when a first entry was found.
  int rc = FindFirst(v, ir->ir_ppath, ir->ir_attr, static_cast<_WIN32_FIND_DATA*>(ir->ir_data), &c);
  _LeaveMutex(v->Mutex);
  ir->ir_fh = c;
  if (rc == 0 && ir->ir_hfunc != nullptr) *ir->ir_hfunc = hndlfunc{FindHandleNext, FailGeneral, &UdfFindMisc};
  return ir->ir_error = int16_t(rc);
}

namespace {
// Uses the short name, up to 12 characters, converted to bytes and terminated. Time and date are
// zeroed, and only the low 32 bits of the size are reported.
void FillDosEntry(srch_entry* se, const _WIN32_FIND_DATA& fd) {
  uint8_t name[12];
  uint32_t length = 0;
  for (; length < 12 && length < 14 && fd.cAlternateFileName[length] != 0; ++length) {
  }
  const uint16_t* source = fd.cAlternateFileName;
  if (length == 0) {  // "." and ".." carry only their long form
    source = fd.cFileName;
    while (length < 12 && source[length] != 0) ++length;
  }
  uint32_t n = UniToBCS(name, source, length * 2, 12);
  std::memcpy(se->se_name, name, n);
  se->se_name[n] = 0;
  se->se_attrib = uint8_t(fd.dwFileAttributes);
  se->se_time = 0;
  se->se_date = 0;
  se->se_size = fd.nFileSizeLow;
}

// A list node holds only the context pointer. The context is closed before the node is unlinked
// and freed.
void DropSearch(UdfVolume* v, void* node) {
  CloseFindContext(*static_cast<FindContext**>(node));
  List_Remove(v->SearchList, node);
  List_Deallocate(v->SearchList, node);
}
}  // namespace

// ir_flags 0 starts a search, and 1 continues the one named by the key in the DOS search record;
// any other value is refused. The record is filled only on success, after the mutex is released.
int VolSearch(ioreq* ir) {
  auto* v = static_cast<UdfVolume*>(ir->ir_rh);
  if (v->Gone) return ir->ir_error = ERR_VOLUME_GONE;
  auto* se = static_cast<srch_entry*>(ir->ir_data);
  _WIN32_FIND_DATA fd;
  int rc;
  _EnterMutex(v->Mutex, 0x15);
  if (ir->ir_flags == 0) {
    FindContext* c = nullptr;
    rc = FindFirst(v, ir->ir_ppath, ir->ir_attr, &fd, &c);
    // A search without wildcards gets no context, so nothing is kept for it.
    if (rc == 0 && c != nullptr) {
      uint32_t kept = 0;
      void* last = nullptr;
      // List_Attach puts nodes at the head and continued searches are moved back there, so the
      // last node is the one used least recently. It is dropped once kMaxDosSearches searches are
      // kept.
      for (void* n = List_Get_First(v->SearchList); n != nullptr; n = List_Get_Next(v->SearchList, n)) ++kept, last = n;
      if (kept >= kMaxDosSearches && last != nullptr) DropSearch(v, last);
      void* node = List_Allocate(v->SearchList);
      if (node == nullptr) {
        CloseFindContext(c);
        rc = ERR_NO_MEMORY;
      } else {
        *static_cast<FindContext**>(node) = c;
        List_Attach(v->SearchList, node);
        // Keys count up per volume and are stored in the record at offset 13, where a later
        // continue reads them back.
        c->Key = ++v->NextSearchKey;
        std::memcpy(se->se_key + 13, &c->Key, 4);
      }
    }
  } else if (ir->ir_flags == 1) {
    uint32_t key;
    std::memcpy(&key, se->se_key + 13, 4);
    void* found = nullptr;
    for (void* n = List_Get_First(v->SearchList); n != nullptr; n = List_Get_Next(v->SearchList, n))
      if ((*static_cast<FindContext**>(n))->Key == key) {
        found = n;
        break;
      }
    // A key not in the list, such as one whose search was dropped, ends the search.
    if (found == nullptr) {
      rc = ERR_NO_MORE_FILES;
    } else {
      List_Remove(v->SearchList, found);
      List_Attach(v->SearchList, found);
      rc = FindNext(v, *static_cast<FindContext**>(found), &fd);
      // A search that ends or fails is dropped, which frees its slot.
      if (rc != 0) DropSearch(v, found);
    }
  } else {
    rc = ERR_INVALID_FUNCTION;
  }
  _LeaveMutex(v->Mutex);
  if (rc == 0) FillDosEntry(se, fd);
  return ir->ir_error = int16_t(rc);
}

}  // namespace telvorax
