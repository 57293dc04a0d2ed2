// Section records of the memory manager: the data section a cached or
// user-mapped file has, and image sections given by tests.
#include "cc_internal.h"

namespace {

struct UserView;
// A file's data section record, kept in DataSectionObject. It lives while the cache is attached or
// any user view remains, and FreeDataIfUnusedLocked deletes it once both are gone.
struct DataSection {
  bool Cached = false;
  std::vector<UserView*> Views;
};
// One user-mapped range of a file. Sop leads back to the section pointers, so unmapping needs only
// the view record.
struct UserView {
  PSECTION_OBJECT_POINTERS Sop;
  LONGLONG Offset;
  ULONG Length;
};
// An image section record. While InUse is set, MmFlushImageSection and MmCanFileBeTruncated both
// refuse.
struct ImageSection {
  bool InUse = false;
};
constexpr ULONG kImageTag = TAG("MmIm");
constexpr ULONG kViewRecordTag = TAG("MmUv");

// The mutex is allocated with new and never deleted, so it stays usable during static destruction.
std::mutex& MmMu() {  // leaf, taken inside the cache manager's lock
  static auto* m = new std::mutex();
  return *m;
}

// The caller holds MmMu. DataSectionObject is cleared along with the delete so that later calls
// see no section. The record goes only when it is neither cached nor viewed.
void FreeDataIfUnusedLocked(PSECTION_OBJECT_POINTERS sop) {
  auto* section = static_cast<DataSection*>(sop->DataSectionObject);
  if (section && !section->Cached && section->Views.empty()) {
    CcpDelete(section, kSectionTag);
    sop->DataSectionObject = nullptr;
  }
}

}  // namespace

// Creates the data section on the first attach, or reuses one that already exists, such as one a
// user view created. Returns FALSE only when that allocation fails.
bool MmpAttachCache(PSECTION_OBJECT_POINTERS sop) {
  std::lock_guard<std::mutex> l(MmMu());
  auto* section = static_cast<DataSection*>(sop->DataSectionObject);
  if (!section) {
    section = CcpNew<DataSection>(kSectionTag);
    if (!section) return false;
    sop->DataSectionObject = section;
  }
  section->Cached = true;
  return true;
}

void MmpDetachCache(PSECTION_OBJECT_POINTERS sop) {
  std::lock_guard<std::mutex> l(MmMu());
  // Cached is cleared first so that the section can go when no user view still holds it.
  if (auto* section = static_cast<DataSection*>(sop->DataSectionObject)) section->Cached = false;
  FreeDataIfUnusedLocked(sop);
}

// This is a half-open overlap test of [start, end) against each view. For example, a view at 4096
// of length 4096 covers up to 8192, so start 8192 finds no overlap while start 8000 does. With no
// data section the answer is FALSE.
bool MmpUserMapped(PSECTION_OBJECT_POINTERS sop, LONGLONG start, LONGLONG end) {
  std::lock_guard<std::mutex> l(MmMu());
  auto* section = static_cast<DataSection*>(sop->DataSectionObject);
  if (!section) return false;
  for (UserView* v : section->Views)
    if (v->Offset < end && v->Offset + v->Length > start) return true;
  return false;
}

BOOLEAN MmFlushImageSection(PSECTION_OBJECT_POINTERS sop, MMFLUSH_TYPE) {
  std::lock_guard<std::mutex> l(MmMu());
  auto* image = static_cast<ImageSection*>(sop->ImageSectionObject);
  // With no image section there is nothing to flush. An in-use one is left in place and FALSE is
  // returned.
  if (!image) return TRUE;
  if (image->InUse) return FALSE;
  CcpDelete(image, kImageTag);
  sop->ImageSectionObject = nullptr;
  return TRUE;
}

BOOLEAN MmCanFileBeTruncated(PSECTION_OBJECT_POINTERS sop, PLARGE_INTEGER newFileSize) {
  // A null new size counts as 0, so any user view at all refuses the truncation.
  LONGLONG size = newFileSize ? newFileSize->QuadPart : 0;
  {
    std::lock_guard<std::mutex> l(MmMu());
    auto* image = static_cast<ImageSection*>(sop->ImageSectionObject);
    if (image && image->InUse) return FALSE;
  }
  // MmMu is released before this call because MmpUserMapped takes the same non-recursive mutex
  // itself.
  return MmpUserMapped(sop, size, MAXLONGLONG) ? FALSE : TRUE;
}

void MmCreateImageSectionForTest(PSECTION_OBJECT_POINTERS sop, BOOLEAN inUse) {
  std::lock_guard<std::mutex> l(MmMu());
  auto* image = static_cast<ImageSection*>(sop->ImageSectionObject);
  if (!image) {
    image = CcpNew<ImageSection>(kImageTag);
    if (!image) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    sop->ImageSectionObject = image;
  }
  image->InUse = inUse != FALSE;
}

void MmSetImageSectionInUseForTest(PSECTION_OBJECT_POINTERS sop, BOOLEAN inUse) {
  std::lock_guard<std::mutex> l(MmMu());
  if (auto* image = static_cast<ImageSection*>(sop->ImageSectionObject)) image->InUse = inUse != FALSE;
}

PVOID MmMapUserViewForTest(PFILE_OBJECT fo, LONGLONG offset, ULONG length) {
  PSECTION_OBJECT_POINTERS sop = fo->SectionObjectPointer;
  // The view record is allocated before MmMu is taken. If the section allocation fails later, the
  // view is freed before raising.
  auto* view = CcpNew<UserView>(kViewRecordTag);
  if (!view) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  *view = UserView{sop, offset, length};
  {
    std::lock_guard<std::mutex> l(MmMu());
    auto* section = static_cast<DataSection*>(sop->DataSectionObject);
    if (!section) {
      section = CcpNew<DataSection>(kSectionTag);
      if (!section) {
        CcpDelete(view, kViewRecordTag);
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
      }
      sop->DataSectionObject = section;
    }
    // The returned pointer is this record, which MmUnmapUserViewForTest takes back.
    section->Views.push_back(view);
  }
  // The file is marked user-mapped only when it has a common header in FsContext.
  if (auto* header = static_cast<PFSRTL_COMMON_FCB_HEADER>(fo->FsContext)) header->Flags |= FSRTL_FLAG_USER_MAPPED_FILE;
  return view;
}

void MmUnmapUserViewForTest(PVOID v) {
  auto* view = static_cast<UserView*>(v);
  {
    std::lock_guard<std::mutex> l(MmMu());
    auto* section = static_cast<DataSection*>(view->Sop->DataSectionObject);
    // The view is erased before FreeDataIfUnusedLocked runs, because that function checks for an
    // empty Views list. The view itself is freed only after MmMu is dropped.
    std::erase(section->Views, view);
    FreeDataIfUnusedLocked(view->Sop);
  }
  CcpDelete(view, kViewRecordTag);
}

void MmDeleteSectionsForTest(PSECTION_OBJECT_POINTERS sop) {
  std::lock_guard<std::mutex> l(MmMu());
  CcpDelete(static_cast<ImageSection*>(sop->ImageSectionObject), kImageTag);
  sop->ImageSectionObject = nullptr;
  if (auto* section = static_cast<DataSection*>(sop->DataSectionObject)) {
    // The views are freed and cleared, so afterwards only Cached can keep the data section alive.
    for (UserView* v : section->Views) CcpDelete(v, kViewRecordTag);
    section->Views.clear();
  }
  FreeDataIfUnusedLocked(sop);
}
