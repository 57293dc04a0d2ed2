// What the File Identifier Descriptor writers share: the FID's fields, its
// check before a change, its seal after one, the bytes of a directory's
// cached stream and the volume's counts.
#pragma once

#include <cstddef>

#include "udf/record_readers.h"
#include "udf_space.h"
#include "udf_writers.h"

namespace fidwriter {

constexpr ULONG kFixedPart = sizeof(udf::FileIdentifierDescriptor);
constexpr ULONG kFidTag = TAG("Udfi");
// The extent type bits of an allocation descriptor's length.
constexpr ULONG kExtentTypeBits = 0xC0000000u;
// A new entry's ICB block before the entry has its own (bit 31).
constexpr ULONG kProvisionalBlock = 0x80000000u;

inline UCHAR Characteristics(const UCHAR* fid) { return UDF_FIELD(fid, FileIdentifierDescriptor, FileCharacteristics); }
inline void SetCharacteristics(UCHAR* fid, UCHAR c) { UDF_SET_FIELD(fid, FileIdentifierDescriptor, FileCharacteristics, c); }
inline ULONG NameLength(const UCHAR* fid) { return UDF_FIELD(fid, FileIdentifierDescriptor, LengthOfFileIdentifier); }
inline ULONG ImplementationUseLength(const UCHAR* fid) {
  return UDF_FIELD(fid, FileIdentifierDescriptor, LengthOfImplementationUse);
}
inline ULONG FidSize(const UCHAR* fid) {
  return (kFixedPart + ImplementationUseLength(fid) + NameLength(fid) + 3) & ~3u;
}
inline UCHAR* Identifier(UCHAR* fid) { return fid + kFixedPart + ImplementationUseLength(fid); }
inline udf::LongAd Icb(const UCHAR* fid) { return UDF_FIELD(fid, FileIdentifierDescriptor, Icb); }
inline void SetIcb(UCHAR* fid, const udf::LongAd& icb) { UDF_SET_FIELD(fid, FileIdentifierDescriptor, Icb, icb); }
inline bool Live(UCHAR characteristics) { return !(characteristics & udf::FID_DELETED); }

// STATUS_FILE_CORRUPT_ERROR unless the cursor holds a FID whose tag, size and
// CRC are whole: nothing is written from a damaged FID.
NTSTATUS CheckCursor(PIRP_CONTEXT context, const FidContext* fid);
// CRC length, CRC and checksum after a change.
void Seal(UCHAR* fid);
// The directory pinned whole, unless its pieces already cover its stream.
NTSTATUS EnsurePinned(PIRP_CONTEXT context, PFCB directory);
// Copies bytes into the directory's cached stream at `offset` (within its
// file size), view by view.
NTSTATUS StoreStreamBytes(PIRP_CONTEXT context, PFCB directory, ULONGLONG offset, const UCHAR* data, ULONG length);
// A FID of `directory` with `characteristics` turned live (+1) or deleted
// (-1): the file or directory count follows (the parent entry is not
// counted), and the integrity descriptor is due to be written again. On a
// volume mapped through a virtual allocation table the directory keeps the
// change until its entry is placed (UdfJoinUnwrittenCounts).
void CountFid(PIRP_CONTEXT context, PFCB directory, UCHAR characteristics, LONG delta);
// The FID an entry's name left (renamed or moved): marked deleted where it
// lies, its ICB's length and block zeroed, written back, the count lowered.
NTSTATUS LeaveBehind(PIRP_CONTEXT context, PFCB directory, FidContext* fid);
// The status a writer returns for what was raised inside it: a medium that
// changed or went as it is, anything else STATUS_IO_DEVICE_ERROR.
NTSTATUS RaisedStatus(PIRP_CONTEXT context, NTSTATUS code);

}  // namespace fidwriter
