// The fast-I/O queries: the basic, standard and network-open records of a
// file or directory answered on the caller's thread without a request. They
// fill the same records as the query requests; a record they cannot answer
// (not good, or busy when the caller may not wait) is left to the request.
#include "udf_requests.h"

namespace {

template <typename Fill>
BOOLEAN FastQuery(PFILE_OBJECT fileObject, BOOLEAN wait, PIO_STATUS_BLOCK iosb, ULONG bytes, Fill fill) {
  PFCB fcb = nullptr;
  POPEN_CONTEXT open = nullptr;
  TYPE_OF_OPEN type = UdfDecodeOpen(fileObject, &fcb, &open);
  if (type != UserDirectoryOpen && type != UserFileOpen) return FALSE;
  BOOLEAN answered = FALSE;
  KeEnterCriticalRegion();
  // System records have no resource to take.
  bool take = !(fcb->FcbState & FCB_STATE_CONDITION_FIXED);
  if (!take || ExAcquireResourceSharedLite(fcb->Header.Resource, wait)) {
    if (fcb->FcbCondition == FcbGood && fill(fcb, UdfOpenLink(open))) {
      iosb->Status = STATUS_SUCCESS;
      iosb->Information = bytes;
      answered = TRUE;
    }
    if (take) ExReleaseResourceLite(fcb->Header.Resource);
  }
  KeLeaveCriticalRegion();
  return answered;
}

}  // namespace

BOOLEAN UdfFastQueryBasicInfo(PFILE_OBJECT fileObject, BOOLEAN wait, PFILE_BASIC_INFORMATION buffer,
                              PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT) {
  return FastQuery(fileObject, wait, iosb, sizeof *buffer, [&](PFCB fcb, const LinkEntry* link) {
    UdfFillBasicInfo(fcb, link, buffer);
    return TRUE;
  });
}

BOOLEAN UdfFastQueryStandardInfo(PFILE_OBJECT fileObject, BOOLEAN wait, PFILE_STANDARD_INFORMATION buffer,
                                 PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT) {
  return FastQuery(fileObject, wait, iosb, sizeof *buffer,
                   [&](PFCB fcb, const LinkEntry*) { return UdfFillStandardInfo(fcb, buffer); });
}

BOOLEAN UdfFastQueryNetworkInfo(PFILE_OBJECT fileObject, BOOLEAN wait, PFILE_NETWORK_OPEN_INFORMATION buffer,
                                PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT) {
  return FastQuery(fileObject, wait, iosb, sizeof *buffer,
                   [&](PFCB fcb, const LinkEntry* link) { return UdfFillNetworkOpenInfo(fcb, link, buffer); });
}
