// Create: the request's parameters taken apart, the name normalised, the
// kind of open chosen (the file-system device, the volume, a file
// identifier or a path) and the last step handed to the open operations,
// or to the making of a new file or directory when the name is missing.
#include <cstddef>

#include "udf/udf_records.h"
#include "udf_mount.h"
#include "udf_requests.h"

namespace {

constexpr ULONG kWorkingNameTag = TAG("Udf2");
constexpr ULONG kLongNameTag = TAG("Udf3");
constexpr ULONG kWorkingNameMinimum = 520;
constexpr ULONG kMaximumNameBytes = 65535;
constexpr ULONG kNameNormalized = 0x10000000;
constexpr ULONG kTrailingBackslash = 0x20000000;
constexpr WCHAR kBackslash = u'\\';
constexpr ULONG kRequestedAttributeMask = 0x7F;

// The create's parameters.
struct CreateRequest {
  PIO_STACK_LOCATION Sl;
  PFILE_OBJECT FileObject;
  PFILE_OBJECT Related;
  TYPE_OF_OPEN RelatedType;
  PFCB RelatedFcb;
  POPEN_CONTEXT RelatedOpen;
  ULONG Options;
  ULONG Disposition;
  bool ById;
  bool IgnoreCase;
  bool TargetDirectory;
  bool DirectoryFile;
  bool NonDirectoryFile;
  bool SecondTrailingBackslash;
};

// The working name: the full name upcased where the open ignores case, and
// the path still to walk inside it.
struct WorkingName {
  UNICODE_STRING Name{};
  ULONG Tag = kWorkingNameTag;
  UNICODE_STRING Remaining{};
  ~WorkingName() {
    if (Name.Buffer) ExFreePoolWithTag(Name.Buffer, Tag);
  }
};

USHORT Chars(const UNICODE_STRING& s) { return s.Length / sizeof(WCHAR); }
bool EndsInBackslash(const UNICODE_STRING& s) { return s.Length && s.Buffer[Chars(s) - 1] == kBackslash; }
bool StartsWithBackslash(const UNICODE_STRING& s) { return s.Length && s.Buffer[0] == kBackslash; }

bool AllocateName(UNICODE_STRING* name, ULONG bytes, ULONG tag) {
  auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, tag));
  if (!buffer) return false;
  name->Buffer = buffer;
  name->Length = 0;
  name->MaximumLength = static_cast<USHORT>(bytes > 0xFFFF ? 0xFFFF : bytes);
  return true;
}

// The file object's name becomes the full name (in the caller's case).
NTSTATUS InstallFullName(PFILE_OBJECT fo, const UNICODE_STRING& full) {
  if (fo->FileName.Buffer == full.Buffer) return STATUS_SUCCESS;
  if (fo->FileName.MaximumLength >= full.Length && fo->FileName.Buffer) {
    std::memmove(fo->FileName.Buffer, full.Buffer, full.Length);
    fo->FileName.Length = full.Length;
    return STATUS_SUCCESS;
  }
  UNICODE_STRING copy{};
  if (!AllocateName(&copy, full.Length + sizeof(WCHAR), kLongNameTag)) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy.Buffer, full.Buffer, full.Length);
  copy.Length = full.Length;
  if (fo->FileName.Buffer) ExFreePool(fo->FileName.Buffer);
  fo->FileName = copy;
  return STATUS_SUCCESS;
}

NTSTATUS FinishRemaining(PIRP_CONTEXT, const CreateRequest& r, WorkingName* w, USHORT prefixChars) {
  UNICODE_STRING& rest = w->Remaining;
  rest.Buffer = w->Name.Buffer + prefixChars;
  rest.Length = static_cast<USHORT>(w->Name.Length - prefixChars * sizeof(WCHAR));
  rest.MaximumLength = rest.Length;
  if (r.IgnoreCase && rest.Length) RtlUpcaseUnicodeString(&rest, &rest, FALSE);
  if (FsRtlDoesNameContainWildCards(&rest)) return STATUS_OBJECT_NAME_INVALID;
  return STATUS_SUCCESS;
}

NTSTATUS UdfNormalizeCreateName(PIRP_CONTEXT context, const CreateRequest& r, WorkingName* w) {
  PFILE_OBJECT fo = r.FileObject;
  if (r.ById) {
    if (fo->FileName.Length != sizeof(ULONGLONG)) return STATUS_INVALID_PARAMETER;
    w->Remaining = UNICODE_STRING{};
    context->Flags |= kNameNormalized;
    return STATUS_SUCCESS;
  }
  if (context->Flags & kNameNormalized) {
    // A posted create resumes with the name it normalised before: the file
    // object holds the full name.
    std::memcpy(w->Name.Buffer, fo->FileName.Buffer, fo->FileName.Length);
    w->Name.Length = fo->FileName.Length;
    USHORT prefix = StartsWithBackslash(w->Name) ? 1 : 0;
    if (r.Related && r.RelatedType >= UserDirectoryOpen) {
      // The prefix is the related handle's name and its separator.
      const UNICODE_STRING& relatedName = r.Related->FileName;
      prefix = (r.RelatedOpen && (r.RelatedOpen->Flags & OPEN_FLAG_BY_FILE_ID)) ? 0 : Chars(relatedName);
      if (prefix && prefix < Chars(w->Name) && w->Name.Buffer[prefix] == kBackslash) prefix++;
      if (prefix > Chars(w->Name)) prefix = Chars(w->Name);
    }
    return FinishRemaining(context, r, w, prefix);
  }

  UNICODE_STRING name = fo->FileName;
  if (Chars(name) > 1 && name.Buffer[0] == kBackslash && name.Buffer[1] == kBackslash) {
    if (Chars(name) > 2 && name.Buffer[2] == kBackslash) return STATUS_OBJECT_NAME_INVALID;
    name.Buffer++;
    name.Length -= sizeof(WCHAR);
  }
  bool relativeToDirectory = r.Related && r.RelatedType == UserDirectoryOpen;
  if ((Chars(name) > 1 || (Chars(name) == 1 && relativeToDirectory)) && EndsInBackslash(name)) {
    name.Length -= sizeof(WCHAR);
    context->Flags |= kTrailingBackslash;
  }

  UNICODE_STRING prefix{};
  bool separator = false;
  if (r.Related && name.Length) {
    if (r.RelatedType < UserDirectoryOpen || StartsWithBackslash(name)) return STATUS_INVALID_PARAMETER;
    if (r.RelatedType == UserFileOpen) return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  if (r.Related && r.RelatedType >= UserDirectoryOpen) {
    if (!(r.RelatedOpen && (r.RelatedOpen->Flags & OPEN_FLAG_BY_FILE_ID))) prefix = r.Related->FileName;
    separator = name.Length && prefix.Length && r.RelatedFcb->Header.NodeTypeCode != UDF_NTC_FCB_ROOT;
  } else if (!r.Related && name.Length && !StartsWithBackslash(name)) {
    return STATUS_INVALID_PARAMETER;
  }

  ULONG fullBytes = ULONG(prefix.Length) + (separator ? sizeof(WCHAR) : 0) + name.Length;
  if (fullBytes > kMaximumNameBytes) return STATUS_INVALID_PARAMETER;
  if (fullBytes > w->Name.MaximumLength) {
    UNICODE_STRING longer{};
    if (!AllocateName(&longer, fullBytes, kLongNameTag)) return STATUS_INSUFFICIENT_RESOURCES;
    ExFreePoolWithTag(w->Name.Buffer, w->Tag);
    w->Name = longer;
    w->Tag = kLongNameTag;
  }
  // The name first (it may overlap nothing: the working name is a copy).
  // (An empty name or prefix may have no buffer at all.)
  if (name.Length)
    std::memcpy(reinterpret_cast<UCHAR*>(w->Name.Buffer) + fullBytes - name.Length, name.Buffer, name.Length);
  if (prefix.Length) std::memcpy(w->Name.Buffer, prefix.Buffer, prefix.Length);
  if (separator) w->Name.Buffer[Chars(prefix)] = kBackslash;
  w->Name.Length = static_cast<USHORT>(fullBytes);

  NTSTATUS status = InstallFullName(fo, w->Name);
  if (!NT_SUCCESS(status)) return status;
  USHORT skip = r.Related ? static_cast<USHORT>(Chars(prefix) + (separator ? 1 : 0)) : (w->Name.Length ? 1 : 0);
  status = FinishRemaining(context, r, w, skip);
  if (!NT_SUCCESS(status)) return status;
  context->Flags |= kNameNormalized;
  return STATUS_SUCCESS;
}

// A create of the file-system device itself: it has no name space. Any
// program opens it (the tray program registers its prompt channel on it,
// with the rights of the user who runs it); each control code sent on it
// checks its own caller.
NTSTATUS OpenFileSystemDevice(PIRP_CONTEXT context, PIRP irp) {
  irp->IoStatus.Information = FILE_OPENED;
  UdfFinishRequest(context, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// The state one create carries from step to step.
struct CreateState {
  PVCB Vcb = nullptr;
  bool VcbHeld = false;
  PFCB Held = nullptr;  // the record whose main resource the create holds
  BOOLEAN OplockTook = FALSE;
};

// Opens the record the path walk ended at (or the start record for an
// empty path).
NTSTATUS OpenRecord(PIRP_CONTEXT context, const CreateRequest& r, CreateState* s, bool pathLeft) {
  PFCB fcb = s->Held;
  if (r.TargetDirectory) {
    PFCB parent = fcb->ParentFcb;
    if (!parent) return STATUS_OBJECT_NAME_INVALID;  // the root has no parent to rename in
    // The parent is taken after the child is let go (a directory before its
    // child); the reference keeps it meanwhile.
    UdfAcquireVcbMutex(context, s->Vcb);
    parent->FcbReference++;
    UdfReleaseVcbMutex(context, s->Vcb);
    NtFinally drop([&](bool) {
      UdfAcquireVcbMutex(context, s->Vcb);
      parent->FcbReference--;
      UdfReleaseVcbMutex(context, s->Vcb);
    });
    s->Held = nullptr;
    UdfReleaseFile(context, fcb);
    return UdfOpenTargetDirectory(context, r.FileObject, parent, *UdfCreateDesiredAccess(r.Sl),
                                  r.Sl->Parameters.Create.ShareAccess, TRUE);
  }
  if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_DATA) {
    // A file in the middle of a path is no directory to walk through, whether
    // or not the file is open already.
    if (pathLeft) return STATUS_OBJECT_PATH_NOT_FOUND;
    if ((context->Flags & kTrailingBackslash) || r.DirectoryFile) return STATUS_NOT_A_DIRECTORY;
    return UdfOpenExistingFcb(context, r.Sl, &s->Held, nullptr, UserFileOpen, r.IgnoreCase, r.Disposition,
                              r.RelatedOpen, &s->OplockTook);
  }
  if (r.NonDirectoryFile) return STATUS_FILE_IS_A_DIRECTORY;
  if (r.Disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
  if (r.Disposition != FILE_OPEN && r.Disposition != FILE_OPEN_IF) return STATUS_ACCESS_DENIED;
  return UdfOpenExistingFcb(context, r.Sl, &s->Held, nullptr, UserDirectoryOpen, r.IgnoreCase, r.Disposition,
                            r.RelatedOpen, &s->OplockTook);
}

// The last component of the file object's own name, without a trailing
// "\": the new name keeps the case the caller gave.
UNICODE_STRING CallersFinalName(PFILE_OBJECT fo) {
  UNICODE_STRING name = fo->FileName;
  while (Chars(name) > 0 && EndsInBackslash(name)) name.Length -= sizeof(WCHAR);
  USHORT start = Chars(name);
  while (start > 0 && name.Buffer[start - 1] != kBackslash) --start;
  UNICODE_STRING final{static_cast<USHORT>(name.Length - start * sizeof(WCHAR)), 0, name.Buffer + start};
  final.MaximumLength = final.Length;
  return final;
}

// Makes the missing last component: a directory or a file.
NTSTATUS CreateNewName(PIRP_CONTEXT context, const CreateRequest& r, CreateState* s, FidContext* fid) {
  PFCB directory = s->Held;
  PVCB vcb = s->Vcb;
  // The cursor on the directory's last FID (its name is not needed, and a
  // deleted one has none to decode).
  UdfReleaseFidContext(context, fid);
  if (!NT_SUCCESS(UdfStartFidScan(context, directory, fid, UdfIndexFcb(directory)->ScanOffset)) || !fid->Fid)
    UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
  bool newDirectory = r.DirectoryFile && (r.Disposition == FILE_CREATE || r.Disposition == FILE_OPEN_IF);
  if (!newDirectory && r.SecondTrailingBackslash) UdfRaiseWithStatus(context, STATUS_OBJECT_NAME_INVALID);
  if (UdfChangesRefused(vcb)) {
    PDEVICE_OBJECT real = vcb->Vpb ? vcb->Vpb->RealDevice : nullptr;
    if (real) {
      real->Flags |= DO_VERIFY_VOLUME;
      IoSetHardErrorOrVerifyDevice(context->Irp, real);
    }
    UdfRaiseWithStatus(context, STATUS_MEDIA_WRITE_PROTECTED);
  }
  const ULONG requested = r.Sl->Parameters.Create.FileAttributes;
  ULONG attributes = requested & kRequestedAttributeMask;
  UNICODE_STRING name = CallersFinalName(r.FileObject);
  if (newDirectory) {
    if (requested & FILE_ATTRIBUTE_TEMPORARY) return STATUS_INVALID_PARAMETER;
    return UdfCreateNewDirectory(context, r.Sl, vcb, directory, &name, fid, attributes, r.IgnoreCase);
  }
  NTSTATUS status =
      UdfCreateNewFile(context, r.Sl, vcb, directory, &name, fid, attributes | FILE_ATTRIBUTE_ARCHIVE, r.IgnoreCase);
  if (NT_SUCCESS(status) && !(r.Options & FILE_NO_INTERMEDIATE_BUFFERING)) r.FileObject->Flags |= FO_CACHE_SUPPORTED;
  return status;
}

NTSTATUS OpenPath(PIRP_CONTEXT context, const CreateRequest& r, CreateState* s, WorkingName* w) {
  PFCB start = r.Related ? r.RelatedFcb : s->Vcb->RootIndexFcb;
  if (!UdfAcquireFileExclusive(context, start, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  s->Held = start;
  UNICODE_STRING& remaining = w->Remaining;
  FidContext fid{};
  NtFinally releaseFid([&](bool) { UdfReleaseFidContext(context, &fid); });
  bool trailing = (context->Flags & kTrailingBackslash) != 0;
  for (;;) {
    if (remaining.Length == 0) return OpenRecord(context, r, s, false);
    if (!UdfIsDirectoryKind(s->Held->Header.NodeTypeCode)) return OpenRecord(context, r, s, true);
    LinkEntry* link = UdfFindPrefix(context, &s->Held, &remaining, r.IgnoreCase);
    if (link && !link->Child) {
      // The last component found, or an intermediate directory never opened.
      NTSTATUS status = UdfMapLinkFid(context, &fid, link, r.IgnoreCase);
      if (!NT_SUCCESS(status)) return status;
      bool last = remaining.Length == 0;
      bool isDirectory = (fid.Fid[offsetof(udf::FileIdentifierDescriptor, FileCharacteristics)] & udf::FID_DIRECTORY) != 0;
      if (last && r.TargetDirectory) {
        PFCB parent = s->Held;
        s->Held = nullptr;
        UdfReleaseFile(context, parent);
        return UdfOpenTargetDirectory(context, r.FileObject, parent, *UdfCreateDesiredAccess(r.Sl),
                                      r.Sl->Parameters.Create.ShareAccess, TRUE);
      }
      if (last) {
        if (r.Disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
        if (!isDirectory && (trailing || r.DirectoryFile)) return STATUS_NOT_A_DIRECTORY;
        if (isDirectory && r.NonDirectoryFile) return STATUS_FILE_IS_A_DIRECTORY;
        if (isDirectory && r.Disposition != FILE_OPEN && r.Disposition != FILE_OPEN_IF) return STATUS_ACCESS_DENIED;
      } else if (!isDirectory) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
      }
      UNICODE_STRING finalName = fid.ShownName;
      status = UdfOpenFromLink(context, r.Sl, s->Vcb, link, &s->Held, r.IgnoreCase, &fid, last, r.RelatedOpen);
      if (NT_SUCCESS(status) && status != STATUS_PENDING && s->Held && !s->Held->FullName.Buffer)
        UdfSetFcbFullName(context, s->Held, &finalName);
      if (last || !NT_SUCCESS(status)) return status;
      UdfReleaseFidContext(context, &fid);
      continue;
    }
    if (remaining.Length == 0 || !UdfIsDirectoryKind(s->Held->Header.NodeTypeCode)) continue;
    // The next component is not in the directory.
    UNICODE_STRING rest = remaining, component;
    UdfDissectName(&rest, &component);
    bool more = rest.Length != 0;
    if (r.TargetDirectory && r.Disposition == FILE_OPEN) {
      // Renaming into a directory that does not exist names no target.
      if (more) return STATUS_OBJECT_PATH_NOT_FOUND;
      PFCB parent = s->Held;
      s->Held = nullptr;
      UdfReleaseFile(context, parent);
      return UdfOpenTargetDirectory(context, r.FileObject, parent, *UdfCreateDesiredAccess(r.Sl),
                                    r.Sl->Parameters.Create.ShareAccess, FALSE);
    }
    if (r.Disposition == FILE_OPEN || r.Disposition == FILE_OVERWRITE) {
      context->Irp->IoStatus.Information = FILE_DOES_NOT_EXIST;
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (more || r.Disposition == FILE_SUPERSEDE) return STATUS_ACCESS_DENIED;
    return CreateNewName(context, r, s, &fid);
  }
}

NTSTATUS OpenVolume(PIRP_CONTEXT context, const CreateRequest& r, CreateState* s) {
  if (r.Disposition != FILE_OPEN && r.Disposition != FILE_OPEN_IF) return STATUS_ACCESS_DENIED;
  if (r.DirectoryFile) return STATUS_NOT_A_DIRECTORY;
  if (!(r.Sl->Parameters.Create.ShareAccess & FILE_SHARE_READ)) {
    NTSTATUS status = UdfPrepareVolumeLock(context, s->Vcb);
    if (!NT_SUCCESS(status)) return status;
  }
  PFCB stream = s->Vcb->VolumeStreamFcb;
  if (!UdfAcquireFileExclusive(context, stream, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  s->Held = stream;
  return UdfOpenExistingFcb(context, r.Sl, &s->Held, nullptr, UserVolumeOpen, r.IgnoreCase, r.Disposition,
                            nullptr, &s->OplockTook);
}

// Lets go of the record the create holds; an unreferenced one goes.
void LetGoOfRecord(PIRP_CONTEXT context, CreateState* s, bool teardown) {
  PFCB fcb = s->Held;
  if (!fcb) return;
  s->Held = nullptr;
  BOOLEAN removed = FALSE;
  if (teardown) UdfTeardownStructures(context, fcb, FALSE, &removed);
  if (!removed) UdfReleaseFile(context, fcb);
}

}  // namespace

NTSTATUS UdfDispatchCreate(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (!context->Vcb) return OpenFileSystemDevice(context, irp);

  CreateRequest r{};
  r.Sl = sl;
  r.FileObject = sl->FileObject;
  r.Related = r.FileObject->RelatedFileObject;
  r.Options = sl->Parameters.Create.Options;
  r.Disposition = r.Options >> 24;
  r.ById = (r.Options & FILE_OPEN_BY_FILE_ID) != 0;
  r.IgnoreCase = !(sl->Flags & SL_CASE_SENSITIVE);
  r.TargetDirectory = (sl->Flags & SL_OPEN_TARGET_DIRECTORY) != 0;
  r.DirectoryFile = (r.Options & FILE_DIRECTORY_FILE) != 0;
  r.NonDirectoryFile = (r.Options & FILE_NON_DIRECTORY_FILE) != 0;
  if (r.Related) r.RelatedType = UdfDecodeOpen(r.Related, &r.RelatedFcb, &r.RelatedOpen);

  WorkingName w;
  ULONG bytes = kWorkingNameMinimum;
  if (r.Related && ULONG(r.Related->FileName.Length) + 2 + r.FileObject->FileName.Length > bytes)
    bytes = ULONG(r.Related->FileName.Length) + 2 + r.FileObject->FileName.Length;
  if (r.FileObject->FileName.Length > bytes) bytes = r.FileObject->FileName.Length;
  if (!AllocateName(&w.Name, bytes, kWorkingNameTag)) {
    UdfFinishRequest(context, irp, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (irp->Overlay.AllocationSize.HighPart != 0 || (r.DirectoryFile && r.NonDirectoryFile)) {
    UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (r.Related && !r.ById) {
    r.FileObject->Vpb = r.Related->Vpb;
    if (r.RelatedType < UserVolumeOpen) {
      UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
    }
  }
  NTSTATUS status = UdfNormalizeCreateName(context, r, &w);
  if (!NT_SUCCESS(status)) {
    UdfFinishRequest(context, irp, status);
    return status;
  }
  if (Chars(w.Name) > 1 && EndsInBackslash(w.Name)) {
    w.Name.Length -= sizeof(WCHAR);
    if (w.Remaining.Length && EndsInBackslash(w.Remaining)) w.Remaining.Length -= sizeof(WCHAR);
    r.SecondTrailingBackslash = true;
  }

  CreateState s;
  s.Vcb = context->Vcb;
  bool volumeOpen = w.Name.Length == 0 && (!r.Related || r.RelatedType <= UserVolumeOpen) && !r.ById;
  NtFinally finish([&](bool abnormal) {
    LetGoOfRecord(context, &s, abnormal || !NT_SUCCESS(status));
    if (s.VcbHeld) UdfReleaseVcb(context, s.Vcb);
  });
  if (volumeOpen) {
    if (!UdfAcquireVolumeExclusive(context, s.Vcb, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  } else if (!UdfAcquireVolumeShared(context, s.Vcb, FALSE)) {
    UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  }
  s.VcbHeld = true;
  UdfCheckVolumeState(context, s.Vcb);

  if (s.Vcb->VcbState & VCB_STATE_LOCKED) {
    status = STATUS_ACCESS_DENIED;
  } else if (r.ById) {
    status = r.Disposition == FILE_OPEN || r.Disposition == FILE_OPEN_IF ? UdfOpenById(context, sl, s.Vcb, &s.Held)
                                                                         : STATUS_ACCESS_DENIED;
  } else if (volumeOpen) {
    status = OpenVolume(context, r, &s);
  } else {
    status = OpenPath(context, r, &s, &w);
  }

  if (status == STATUS_PENDING) {
    if (s.OplockTook) return STATUS_PENDING;  // the oplock package completes the request
    finish.RunNow();
    return UdfPostRequest(context, irp);
  }
  if (NT_SUCCESS(status) && (*UdfCreateDesiredAccess(sl) & FILE_EXECUTE))
    r.FileObject->Flags |= FO_FILE_FAST_IO_READ;
  finish.RunNow();
  UdfFinishRequest(context, irp, status);
  return status;
}

void UdfInstallCreateRoutines() {
  UdfSetCommonRoutine(IRP_MJ_CREATE, UdfDispatchCreate);
  UdfInstallOverwriteRoutine();
}
