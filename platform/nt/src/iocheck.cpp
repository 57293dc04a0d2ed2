// Per-operation access and the buffer minimum of every information class, as
// the system services check them.
#include "iocheck_internal.h"

#include "nt/security.h"

namespace {

// Sizes of the information structures (the minimum buffer), 0 where the
// operation has no such class.
constexpr UCHAR kQueryFile[FileMaximumInformation] = {
    0, 0, 0, 0,
    40,   // basic
    24,   // standard
    8,    // internal
    4,    // EA
    4,    // access
    8,    // name
    0, 0, 0, 0,
    8,    // position
    0,
    4,    // mode
    4,    // alignment
    104,  // all
    0, 0,
    8,    // alternate name
    32,   // stream
    8, 40, 16, 24, 0,  // pipe, pipe local, pipe remote, mailslot query
    16,   // compression
    64,   // object id
    0, 0, 0,
    16,   // reparse point
    56,   // network open
    8,    // attribute tag
    0, 0, 0, 0, 0};
// Minimum buffer sizes for setting file information, laid out like kQueryFile: indexed by
// information class, with 0 marking a class the set operation rejects.
constexpr UCHAR kSetFile[FileMaximumInformation] = {
    0, 0, 0, 0,
    40,  // basic
    0, 0, 0, 0, 0,
    24,  // rename
    24,  // link
    0,
    1,   // disposition
    8,   // position
    0,
    4,   // mode
    0, 0,
    8,   // allocation
    8,   // end of file
    0, 0,
    8, 0, 0, 0,
    8,   // mailslot set
    0,
    64,  // object id
    16,  // completion
    24,  // move cluster
    0, 0, 0, 0, 0, 0, 0,
    8,   // valid data length
    8};  // short name
// Pins chosen entries to their enum positions, so a zero added or dropped earlier in a table fails
// the build instead of shifting every later minimum by one class.
static_assert(kQueryFile[FileAllInformation] == 104 && kQueryFile[FileNetworkOpenInformation] == 56 &&
              kQueryFile[FileAttributeTagInformation] == 8 && kQueryFile[FileStreamInformation] == 32);
static_assert(kSetFile[FileDispositionInformation] == 1 && kSetFile[FileEndOfFileInformation] == 8 &&
              kSetFile[FileObjectIdInformation] == 64 && kSetFile[FileValidDataLengthInformation] == 8 &&
              kSetFile[FileShortNameInformation] == 8);
// The volume tables follow the same rule, indexed by FsInformationClass; a 0 entry makes
// IopCheckInformationClass answer STATUS_INVALID_INFO_CLASS.
constexpr UCHAR kQueryVolume[FileFsMaximumInformation] = {0, 24, 0, 24, 8, 16, 48, 32, 64};
constexpr UCHAR kSetVolume[FileFsMaximumInformation] = {0, 0, 8, 0, 0, 0, 48, 0, 64};

// Minimums for IRP_MN_QUERY_DIRECTORY; only the six listed classes are accepted, since any other
// returns 0 and Check then rejects it as an invalid class.
ULONG DirectoryMinimum(ULONG cls) {
  switch (cls) {
    case FileDirectoryInformation:
    case FileFullDirectoryInformation:
      return 72;
    case FileBothDirectoryInformation:
      return 96;
    case FileNamesInformation:
      return 16;
    case FileIdBothDirectoryInformation:
      return 112;
    case FileIdFullDirectoryInformation:
      return 88;
    default:
      return 0;
  }
}

// A minimum of 0 means the operation has no such class, so that test comes before the length test;
// e.g. FileAllInformation (104) with a 100-byte buffer gives STATUS_INFO_LENGTH_MISMATCH, and with
// 104 or more STATUS_SUCCESS.
NTSTATUS Check(ULONG minimum, ULONG length) {
  if (!minimum) return STATUS_INVALID_INFO_CLASS;
  return length < minimum ? STATUS_INFO_LENGTH_MISMATCH : STATUS_SUCCESS;
}

// Bounds the class before indexing, so a class at or past the table's end reads as 0 and becomes
// STATUS_INVALID_INFO_CLASS instead of reading past the array.
template <size_t N>
ULONG Lookup(const UCHAR (&table)[N], ULONG cls) {
  return cls < N ? table[cls] : 0;
}

}  // namespace

// Only the information and directory operations are checked; every other major function, and
// directory control minors other than query and notify, pass with STATUS_SUCCESS.
NTSTATUS IopCheckInformationClass(const IO_STACK_LOCATION& sl) {
  switch (sl.MajorFunction) {
    case IRP_MJ_QUERY_INFORMATION:
      return Check(Lookup(kQueryFile, sl.Parameters.QueryFile.FileInformationClass), sl.Parameters.QueryFile.Length);
    case IRP_MJ_SET_INFORMATION:
      return Check(Lookup(kSetFile, sl.Parameters.SetFile.FileInformationClass), sl.Parameters.SetFile.Length);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      return Check(Lookup(kQueryVolume, sl.Parameters.QueryVolume.FsInformationClass),
                   sl.Parameters.QueryVolume.Length);
    case IRP_MJ_SET_VOLUME_INFORMATION:
      return Check(Lookup(kSetVolume, sl.Parameters.SetVolume.FsInformationClass), sl.Parameters.SetVolume.Length);
    case IRP_MJ_DIRECTORY_CONTROL:
      if (sl.MinorFunction == IRP_MN_QUERY_DIRECTORY)
        return Check(DirectoryMinimum(sl.Parameters.QueryDirectory.FileInformationClass),
                     sl.Parameters.QueryDirectory.Length);
      // A change notification has no information class: its filter must be nonzero and set no bit
      // above the low twelve, or the request fails with STATUS_INVALID_PARAMETER.
      if (sl.MinorFunction == IRP_MN_NOTIFY_CHANGE_DIRECTORY) {
        ULONG filter = sl.Parameters.NotifyDirectory.CompletionFilter;
        return filter && !(filter & ~0xFFFu) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
      }
      return STATUS_SUCCESS;
    default:
      return STATUS_SUCCESS;
  }
}

// *anyOf is cleared first so every path leaves it defined; when true, holding one of the returned
// bits is enough, otherwise all are needed, as CheckAccess applies it. Classes not listed below
// need no access.
ACCESS_MASK IopRequiredAccess(const IO_STACK_LOCATION& sl, bool* anyOf) {
  *anyOf = false;
  switch (sl.MajorFunction) {
    case IRP_MJ_READ:
      return FILE_READ_DATA;
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS:
      *anyOf = true;
      return FILE_WRITE_DATA | FILE_APPEND_DATA;
    case IRP_MJ_LOCK_CONTROL:
      *anyOf = true;
      return FILE_READ_DATA | FILE_WRITE_DATA;
    case IRP_MJ_DIRECTORY_CONTROL:
      return FILE_LIST_DIRECTORY;
    case IRP_MJ_QUERY_INFORMATION:
      switch (sl.Parameters.QueryFile.FileInformationClass) {
        case FileBasicInformation:
        case FileAllInformation:
        case FileNetworkOpenInformation:
        case FileAttributeTagInformation:
          return FILE_READ_ATTRIBUTES;
        case FileEaInformation:
          return FILE_READ_EA;
        default:
          return 0;
      }
    case IRP_MJ_SET_INFORMATION:
      switch (sl.Parameters.SetFile.FileInformationClass) {
        case FileBasicInformation:
          return FILE_WRITE_ATTRIBUTES;
        case FileRenameInformation:
        case FileDispositionInformation:
        case FileShortNameInformation:
          return DELETE;
        case FileAllocationInformation:
        case FileEndOfFileInformation:
        case FileValidDataLengthInformation:
          return FILE_WRITE_DATA;
        default:
          return 0;
      }
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      return sl.Parameters.QueryVolume.FsInformationClass == FileFsControlInformation ? FILE_READ_DATA : 0;
    case IRP_MJ_SET_VOLUME_INFORMATION:
      return FILE_WRITE_DATA;
    case IRP_MJ_FILE_SYSTEM_CONTROL:
    case IRP_MJ_DEVICE_CONTROL: {
      // Bits 14 and 15 of a control code carry the access it asks for: 1 needs read, 2 needs
      // write, 3 needs both (anyOf stays false), 0 needs nothing.
      ULONG access = (sl.Parameters.DeviceIoControl.IoControlCode >> 14) & 3;
      return (access & 1 ? FILE_READ_DATA : 0) | (access & 2 ? FILE_WRITE_DATA : 0);
    }
    default:
      return 0;
  }
}
