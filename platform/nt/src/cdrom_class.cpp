// The CD-ROM class device over an emulated drive: the class driver and the
// port driver below it in one device, as far as a file system can tell them
// apart.
#include "nt/cdrom_class.h"

#include <deque>
#include <mutex>

#include "helper_devices.h"
#include "nt/harness.h"
#include "aspi/aspi_srb.h"
#include "aspi/helper_filter.h"
#include "ostrel/mmc/mmc_drive.h"

namespace {

// Sense keys and additional sense codes that this file acts on. CommandResult reads them from
// fixed-format sense data: the key from the low four bits of byte 2 and the code from byte 12.
constexpr uint8_t kSenseKeyRecovered = 0x01;
constexpr uint8_t kSenseKeyNotReady = 0x02;
constexpr uint8_t kSenseKeyUnitAttention = 0x06;
constexpr uint8_t kAscMediumChanged = 0x28;
constexpr uint8_t kAscNoMedium = 0x3A;

// Per-device state, reached through the device extension and shared by every dispatch routine. Mu
// guards every field except Letter, which is set once at creation and then only read.
struct ClassState {
  char Letter = 0;
  std::mutex Mu;
  // Starts at 1 and goes up once per medium change seen by Run. CheckVerify returns it to the
  // caller. Counters.MediaChangeCount is kept equal to it under Mu.
  ULONG MediaChangeCount = 1;
  // Set by a failed SRB that did not ask for NO_QUEUE_FREEZE, and cleared only by TakeHeld. While
  // it is set, DispatchScsi parks EXECUTE_SCSI requests in Held, in arrival order.
  bool Frozen = false;
  std::deque<PIRP> Held;
  // Number of upcoming EXECUTE_SCSI requests to fail with STATUS_UNSUCCESSFUL without sending them
  // to the drive.
  ULONG InjectUnsuccessful = 0;
  CDROM_CLASS_COUNTERS Counters{};
  // The command blocks since the last CdRomTakeTrace, end to end: recording
  // one costs no allocation of its own. Kept only once a test has taken the
  // trace, so a long-running host keeps none.
  bool Tracing = false;
  // Each record is one length byte followed by that many CDB bytes. A 6-byte TEST UNIT READY adds
  // 7 bytes: 06 then six zeros.
  std::vector<UCHAR> Trace;
};

// The extension holds only a pointer. The state is allocated in CdRomCreateClassDevice and deleted
// in CdRomDeleteClassDevice.
struct Extension {
  ClassState* State;
};

// Valid only between CdRomCreateClassDevice and CdRomDeleteClassDevice, while the extension's
// pointer is set.
ClassState& StateOf(PDEVICE_OBJECT device) { return *static_cast<Extension*>(device->DeviceExtension)->State; }

// g_driverMu guards the two globals below. The driver object is loaded with the first device and
// freed when the device count drops back to zero.
std::mutex g_driverMu;
PDRIVER_OBJECT g_driver = nullptr;
ULONG g_devices = 0;

// Returns the status it completes with, so a dispatch routine can end with "return Complete(...)".
// The IRP must not be touched afterwards, because a completion routine may already have freed it.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_CD_ROM_INCREMENT);
  return status;
}

// A medium change seen by any command: counted, and a mounted volume must be
// verified before it is used again.
void NoteMediumChange(PDEVICE_OBJECT device, ClassState& st) {
  {
    // Only the count is locked. The verify flags below are set outside Mu.
    std::lock_guard<std::mutex> g(st.Mu);
    st.MediaChangeCount++;
    st.Counters.MediaChangeCount = st.MediaChangeCount;
  }
  PVPB vpb = device->Vpb;
  // Only a mounted volume is marked. Both the device and the VPB's real device get
  // DO_VERIFY_VOLUME, so later controls answer STATUS_VERIFY_REQUIRED until the flag is cleared.
  if (vpb && (vpb->Flags & VPB_MOUNTED)) {
    device->Flags |= DO_VERIFY_VOLUME;
    if (vpb->RealDevice) vpb->RealDevice->Flags |= DO_VERIFY_VOLUME;
  }
}

// Key and Asc carry meaning only when AspiStatus is SS_ERR, since only then does the drive supply
// sense.
struct CommandResult {
  ostrel::mmc::ScsiResult R;
  uint8_t Key() const { return R.Sense[2] & 0x0F; }
  uint8_t Asc() const { return R.Sense[12]; }
};

// Every drive command in this file passes through here. A UNIT ATTENTION with medium-changed sense
// is therefore noted whether it came from a pass-through SRB or from a class control. Mu is not
// held while the drive runs the command.
CommandResult Run(PDEVICE_OBJECT device, const uint8_t* cdb, uint8_t cdbLength, uint8_t direction, void* data,
                  ULONG length) {
  ClassState& st = StateOf(device);
  CommandResult r;
  ostrel::mmc::ScsiRequest q{cdb, cdbLength, direction, static_cast<uint8_t*>(data), length};
  r.R = ostrel::mmc::ExecuteScsi(st.Letter, q);
  if (r.R.AspiStatus == SS_ERR && r.Key() == kSenseKeyUnitAttention && r.Asc() == kAscMediumChanged)
    NoteMediumChange(device, st);
  return r;
}

// ---- IRP_MJ_SCSI ---------------------------------------------------------------

NTSTATUS ExecuteSrb(PDEVICE_OBJECT device, PIRP irp, PSCSI_REQUEST_BLOCK srb) {
  ClassState& st = StateOf(device);
  PVOID data = srb->DataBuffer;
  // With an MDL and a nonzero length, the MDL's system address replaces DataBuffer.
  if (irp->MdlAddress && srb->DataTransferLength)
    data = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  uint8_t direction = (srb->SrbFlags & SRB_FLAGS_DATA_IN)    ? ostrel::mmc::kDirIn
                      : (srb->SrbFlags & SRB_FLAGS_DATA_OUT) ? ostrel::mmc::kDirOut
                                                             : ostrel::mmc::kDirNone;
  {
    // The counter and trace are updated before the command runs, so failed commands are also
    // counted and recorded.
    std::lock_guard<std::mutex> g(st.Mu);
    st.Counters.ExecutedSrbs++;
    if (st.Tracing) {
      st.Trace.push_back(srb->CdbLength);
      st.Trace.insert(st.Trace.end(), srb->Cdb, srb->Cdb + srb->CdbLength);
    }
  }
  CommandResult r = Run(device, srb->Cdb, srb->CdbLength, direction, direction ? data : nullptr,
                        direction ? srb->DataTransferLength : 0);
  NTSTATUS status = STATUS_SUCCESS;
  // Set from the target status first; the SS_ERR branch overrides it.
  srb->ScsiStatus = r.R.TargetStatus;
  if (r.R.AspiStatus == SS_COMP) {
    srb->SrbStatus = SRB_STATUS_SUCCESS;
  } else if (r.R.AspiStatus == SS_ERR) {
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    // Autosense needs a buffer, a nonzero length and no DISABLE_AUTOSENSE flag. The copy below
    // takes the smaller of the two sense sizes.
    bool autosense = srb->SenseInfoBuffer && srb->SenseInfoBufferLength && !(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE);
    if (autosense) {
      ULONG n = srb->SenseInfoBufferLength < sizeof r.R.Sense ? srb->SenseInfoBufferLength : sizeof r.R.Sense;
      std::memcpy(srb->SenseInfoBuffer, r.R.Sense, n);
    }
    if (r.Key() == kSenseKeyRecovered) {
      // The drive recovered the data: the request succeeded.
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      srb->ScsiStatus = SCSISTAT_GOOD;
    } else {
      srb->SrbStatus = SRB_STATUS_ERROR;
      status = STATUS_IO_DEVICE_ERROR;
      // Freezing makes DispatchScsi hold later EXECUTE_SCSI requests until RELEASE_QUEUE or
      // FLUSH_QUEUE.
      if (!(srb->SrbFlags & SRB_FLAGS_NO_QUEUE_FREEZE)) {
        std::lock_guard<std::mutex> g(st.Mu);
        st.Frozen = true;
        st.Counters.QueueFrozen = TRUE;
        srb->SrbStatus |= SRB_STATUS_QUEUE_FROZEN;
      }
    }
    if (autosense) srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
  } else if (r.R.AspiStatus == SS_NO_DEVICE) {
    srb->SrbStatus = SRB_STATUS_NO_DEVICE;
    status = STATUS_NO_SUCH_DEVICE;
  } else if (r.R.AspiStatus == SS_INVALID_SRB) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    status = STATUS_INVALID_PARAMETER;
  } else {
    srb->SrbStatus = SRB_STATUS_ERROR;
    status = STATUS_IO_DEVICE_ERROR;
  }
  // A short read stays a success but reports the bytes actually moved. For example, asking for
  // 2048 and getting 512 sets DataTransferLength to 512 and SrbStatus to DATA_OVERRUN, and the
  // IRP's Information becomes 512.
  if (r.R.AspiStatus == SS_COMP && direction == ostrel::mmc::kDirIn && r.R.Transferred < srb->DataTransferLength) {
    srb->DataTransferLength = r.R.Transferred;
    srb->SrbStatus = SRB_STATUS_DATA_OVERRUN | (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
  }
  // The IRP may be gone once completed.
  return Complete(irp, status, NT_SUCCESS(status) ? srb->DataTransferLength : 0);
}

// Requests held behind a frozen queue, taken out in order.
std::deque<PIRP> TakeHeld(ClassState& st) {
  // Empties Held and thaws the queue in one locked step, so a request arriving afterwards runs
  // straight away instead of being held.
  std::lock_guard<std::mutex> g(st.Mu);
  std::deque<PIRP> held;
  held.swap(st.Held);
  st.Frozen = false;
  st.Counters.QueueFrozen = FALSE;
  st.Counters.HeldRequests = 0;
  return held;
}

NTSTATUS DispatchScsi(PDEVICE_OBJECT device, PIRP irp) {
  ClassState& st = StateOf(device);
  auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
  // Length must equal the structure size exactly. A null SRB is rejected without being touched.
  if (!srb || srb->Length != sizeof(SCSI_REQUEST_BLOCK)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI: {
      // Only CDB lengths from 6 to 16 are accepted; the SRB is marked invalid and never reaches
      // the drive.
      if (srb->CdbLength < 6 || srb->CdbLength > 16) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      }
      {
        std::lock_guard<std::mutex> g(st.Mu);
        if (st.InjectUnsuccessful) {
          st.InjectUnsuccessful--;
          srb->SrbStatus = SRB_STATUS_ERROR;
          srb->ScsiStatus = SCSISTAT_GOOD;
        } else if (st.Frozen && !(srb->SrbFlags & SRB_FLAGS_BYPASS_FROZEN_QUEUE)) {
          // The port driver keeps it until the queue is released or flushed.
          IoMarkIrpPending(irp);
          // The IRP stays pending in Held and is completed later by RELEASE_QUEUE (executed) or
          // FLUSH_QUEUE (failed).
          srb->SrbStatus = SRB_STATUS_PENDING;
          st.Held.push_back(irp);
          st.Counters.HeldRequests = static_cast<ULONG>(st.Held.size());
          return STATUS_PENDING;
        } else {
          srb->SrbStatus = SRB_STATUS_PENDING;
        }
      }
      // SRB_STATUS_ERROR here can only come from the injected branch, since the other path set
      // PENDING.
      if (srb->SrbStatus == SRB_STATUS_ERROR) return Complete(irp, STATUS_UNSUCCESSFUL, 0);
      return ExecuteSrb(device, irp, srb);
    }
    case SRB_FUNCTION_RELEASE_QUEUE: {
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      // The release request itself completes first. The held requests then run in arrival order on
      // this thread.
      Complete(irp, STATUS_SUCCESS, 0);
      std::deque<PIRP> held = TakeHeld(st);
      while (!held.empty()) {
        PIRP next = held.front();
        held.pop_front();
        auto* s = static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(next)->Parameters.Scsi.Srb);
        ExecuteSrb(device, next, s);
        std::lock_guard<std::mutex> g(st.Mu);
        // If a held request freezes the queue again, the rest go back to the front ahead of newer
        // arrivals. For example, with A, B, C held and A failing, Held becomes B, C, then anything
        // queued meanwhile.
        if (st.Frozen) {  // frozen again: the rest wait once more, in order
          for (auto it = held.rbegin(); it != held.rend(); ++it) st.Held.push_front(*it);
          st.Counters.HeldRequests = static_cast<ULONG>(st.Held.size());
          break;
        }
      }
      return STATUS_SUCCESS;
    }
    case SRB_FUNCTION_FLUSH_QUEUE: {
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      Complete(irp, STATUS_SUCCESS, 0);
      // Every held request is completed with STATUS_UNSUCCESSFUL and REQUEST_FLUSHED, and none
      // reaches the drive.
      for (PIRP held : TakeHeld(st)) {
        auto* s = static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(held)->Parameters.Scsi.Srb);
        s->SrbStatus = SRB_STATUS_REQUEST_FLUSHED;
        Complete(held, STATUS_UNSUCCESSFUL, 0);
      }
      return STATUS_SUCCESS;
    }
    case SRB_FUNCTION_RESET_BUS: {
      {
        std::lock_guard<std::mutex> g(st.Mu);
        // A bus reset is only counted. It sends nothing to the drive and leaves the frozen state
        // and the held requests as they are.
        st.Counters.BusResets++;
      }
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    default:
      srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// ---- Device controls ---------------------------------------------------------------

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// TEST UNIT READY as the class driver sends it for CHECK_VERIFY.
NTSTATUS CheckVerify(PDEVICE_OBJECT device, PIRP irp, ULONG outLength, bool overrideVerify) {
  ClassState& st = StateOf(device);
  const uint8_t tur[6] = {0x00};
  NTSTATUS status = STATUS_SUCCESS;
  // Up to four TEST UNIT READY attempts. A unit attention is retried: an attention followed by a
  // ready unit gives STATUS_SUCCESS on the second attempt.
  for (int attempt = 0; attempt < 4; ++attempt) {
    CommandResult r = Run(device, tur, 6, ostrel::mmc::kDirNone, nullptr, 0);
    if (r.R.AspiStatus == SS_COMP) {
      status = STATUS_SUCCESS;
      break;
    }
    if (r.R.AspiStatus != SS_ERR) {
      status = STATUS_IO_DEVICE_ERROR;
      break;
    }
    if (r.Key() == kSenseKeyUnitAttention) {
      // The file system verifying the volume has the request retried.
      if ((device->Flags & DO_VERIFY_VOLUME) && !overrideVerify) {
        status = STATUS_VERIFY_REQUIRED;
        break;
      }
      continue;  // attention consumed; ask again
    }
    status = r.Key() == kSenseKeyNotReady
                 ? (r.Asc() == kAscNoMedium ? STATUS_NO_MEDIA_IN_DEVICE : STATUS_DEVICE_NOT_READY)
                 : STATUS_IO_DEVICE_ERROR;
    break;
  }
  ULONG_PTR information = 0;
  // The count is returned only on success and only if the output holds a ULONG. It includes any
  // change noted during this same call.
  if (outLength >= sizeof(ULONG) && status == STATUS_SUCCESS) {
    std::lock_guard<std::mutex> g(st.Mu);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &st.MediaChangeCount, sizeof(ULONG));
    information = sizeof(ULONG);
  }
  return Complete(irp, status, information);
}

// The mapping used by class controls other than CHECK_VERIFY. Unlike CheckVerify, a unit attention
// is not retried and becomes STATUS_VERIFY_REQUIRED.
NTSTATUS StatusOf(const CommandResult& r) {
  if (r.R.AspiStatus == SS_COMP) return STATUS_SUCCESS;
  if (r.R.AspiStatus == SS_ERR && r.Key() == kSenseKeyRecovered) return STATUS_SUCCESS;
  if (r.R.AspiStatus == SS_ERR && r.Key() == kSenseKeyNotReady)
    return r.Asc() == kAscNoMedium ? STATUS_NO_MEDIA_IN_DEVICE : STATUS_DEVICE_NOT_READY;
  if (r.R.AspiStatus == SS_ERR && r.Key() == kSenseKeyUnitAttention) return STATUS_VERIFY_REQUIRED;
  return STATUS_IO_DEVICE_ERROR;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  ClassState& st = StateOf(device);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  ULONG inLength = sl->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outLength = sl->Parameters.DeviceIoControl.OutputBufferLength;
  // Buffered controls: the same system buffer holds the input and receives the output.
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);

  // This control and the helper block command are answered before the verify check, so they work
  // even while the volume must be verified.
  if (code == IOCTL_SCSI_GET_ADDRESS) {
    if (outLength < sizeof(SCSI_ADDRESS)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    // PortNumber is the drive letter's offset from 'A' ('G' gives 6); PathId, TargetId and Lun are
    // 0.
    SCSI_ADDRESS a{sizeof(SCSI_ADDRESS), static_cast<UCHAR>(st.Letter - 'A'), 0, 0, 0};
    std::memcpy(buffer, &a, sizeof a);
    return Complete(irp, STATUS_SUCCESS, sizeof a);
  }
  if (code == IOCTL_HELPER_BLOCK_COMMAND) {
    switch (HelperApplyBlockCommand(st.Letter, buffer, inLength)) {
      case HelperBlockResult::Done: return Complete(irp, STATUS_SUCCESS, 0);
      case HelperBlockResult::Invalid: return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      // Any helper result other than Done or Invalid is reported as STATUS_NO_SUCH_DEVICE.
      default: return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
    }
  }
  // A volume that must be verified answers nothing about the medium, except
  // to the file system verifying it.
  if ((device->Flags & DO_VERIFY_VOLUME) && !(sl->Flags & SL_OVERRIDE_VERIFY_VOLUME))
    return Complete(irp, STATUS_VERIFY_REQUIRED, 0);

  switch (code) {
    case IOCTL_CDROM_CHECK_VERIFY:
    case IOCTL_DISK_CHECK_VERIFY:
      return CheckVerify(device, irp, outLength, (sl->Flags & SL_OVERRIDE_VERIFY_VOLUME) != 0);
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      if (outLength < sizeof(DISK_GEOMETRY)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      const uint8_t cdb[10] = {0x25};
      uint8_t capacity[8] = {};
      CommandResult r = Run(device, cdb, 10, ostrel::mmc::kDirIn, capacity, 8);
      NTSTATUS status = StatusOf(r);
      if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
      // READ CAPACITY returns the last LBA, so the block count is that plus one. A reported block
      // size of zero falls back to 2048. With 64 × 32 = 2048 blocks per cylinder, a last LBA of
      // 6143 gives 6144 blocks and 3 cylinders.
      uint32_t blocks = Be32(capacity) + 1, bytes = Be32(capacity + 4);
      DISK_GEOMETRY g{};
      g.MediaType = RemovableMedia;
      g.TracksPerCylinder = 64;
      g.SectorsPerTrack = 32;
      g.BytesPerSector = bytes ? bytes : 2048;
      g.Cylinders.QuadPart = blocks / (64 * 32);
      std::memcpy(buffer, &g, sizeof g);
      return Complete(irp, STATUS_SUCCESS, sizeof g);
    }
    case IOCTL_CDROM_GET_LAST_SESSION: {
      if (outLength < sizeof(CDROM_TOC_SESSION_DATA)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // READ TOC/PMA/ATIP with format 1 (session information) in byte 2. The one-byte allocation
      // length in byte 8 is the structure size, and that full size is returned as Information.
      const uint8_t cdb[10] = {0x43, 0, 1, 0, 0, 0, 0, 0, sizeof(CDROM_TOC_SESSION_DATA)};
      uint8_t toc[sizeof(CDROM_TOC_SESSION_DATA)] = {};
      CommandResult r = Run(device, cdb, 10, ostrel::mmc::kDirIn, toc, sizeof toc);
      NTSTATUS status = StatusOf(r);
      if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
      std::memcpy(buffer, toc, sizeof toc);
      return Complete(irp, STATUS_SUCCESS, sizeof toc);
    }
    case IOCTL_CDROM_DISK_TYPE: {
      if (outLength < sizeof(CDROM_DISK_DATA)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // Answered without a drive command: this control reports a data track for any medium.
      CDROM_DISK_DATA d{CDROM_DISK_DATA_TRACK};
      std::memcpy(buffer, &d, sizeof d);
      return Complete(irp, STATUS_SUCCESS, sizeof d);
    }
    case IOCTL_DVD_READ_STRUCTURE: {
      // The input must hold a whole DVD_READ_STRUCTURE. The output length must fit the two
      // allocation-length bytes of the CDB and hold at least 4 bytes.
      if (inLength < sizeof(DVD_READ_STRUCTURE) || outLength < 4 || outLength > 0xFFFF)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      DVD_READ_STRUCTURE in;
      // The input is copied out first, because the reply later overwrites the same system buffer.
      std::memcpy(&in, buffer, sizeof in);
      // The byte offset becomes a 2048-byte block number, so an offset of 4096 gives block 2. The
      // CDB carries it big-endian in bytes 2–5, then the layer, the format and the allocation
      // length.
      uint32_t block = static_cast<uint32_t>(in.BlockByteOffset.QuadPart / 2048);
      const uint8_t cdb[12] = {0xAD, 0, uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block),
                               in.LayerNumber, static_cast<uint8_t>(in.Format), uint8_t(outLength >> 8),
                               uint8_t(outLength), 0, 0};
      std::vector<uint8_t> out(outLength);
      CommandResult r = Run(device, cdb, 12, ostrel::mmc::kDirIn, out.data(), outLength);
      NTSTATUS status = StatusOf(r);
      if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
      std::memcpy(buffer, out.data(), outLength);
      // Information is the drive's transferred count, or the full output length when the drive
      // reports zero.
      return Complete(irp, STATUS_SUCCESS, r.R.Transferred ? r.R.Transferred : outLength);
    }
    default:
      // Copy-protection keys (IOCTL_DVD_READ_KEY, IOCTL_DVD_SEND_KEY) are not
      // emulated: the drives hold no keys.
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// FLUSH_BUFFERS and SHUTDOWN reach the drive as SYNCHRONIZE CACHE.
NTSTATUS DispatchFlush(PDEVICE_OBJECT device, PIRP irp) {
  // Both major functions share this routine and are counted separately.
  ClassState& st = StateOf(device);
  {
    std::lock_guard<std::mutex> g(st.Mu);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SHUTDOWN) st.Counters.Shutdowns++;
    else st.Counters.Flushes++;
  }
  const uint8_t cdb[10] = {0x35};
  CommandResult r = Run(device, cdb, 10, ostrel::mmc::kDirNone, nullptr, 0);
  NTSTATUS status = StatusOf(r);
  // Other failures, including a unit attention mapped to STATUS_VERIFY_REQUIRED, are passed back
  // as they are.
  if (status == STATUS_NO_MEDIA_IN_DEVICE) status = STATUS_SUCCESS;  // nothing to flush
  return Complete(irp, status, 0);
}

// Create, close and cleanup keep no per-handle state and always succeed.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

// The removal requests succeed (the drive itself has nothing to keep);
// other PnP requests keep the status they came with.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  ClassState& st = StateOf(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: {
      std::lock_guard<std::mutex> g(st.Mu);
      // Each of the four removal minors is only counted here; the device is deleted only by
      // CdRomDeleteClassDevice.
      st.Counters.RemovalRequests++;
      break;
    }
    default:
      return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

// Called by IoLoadDriver when the first class device is created. Each major function not set here
// has no handler from this file.
NTSTATUS ClassEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_SCSI] = DispatchScsi;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchFlush;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CdRomCreateClassDevice(char letter, ULONG number, PDEVICE_OBJECT* device) {
  // The whole creation runs under g_driverMu, which serializes it with deletion and with the
  // driver object's load and free.
  std::lock_guard<std::mutex> g(g_driverMu);
  if (!g_driver) {
    NTSTATUS status = IoLoadDriver(ClassEntry, u"Cdrom", &g_driver);
    if (!NT_SUCCESS(status)) return status;
  }
  // The device name is the decimal number appended one character at a time; 7 gives
  // \Device\CdRom7.
  std::u16string name = u"\\Device\\CdRom";
  for (char c : std::to_string(number)) name += static_cast<char16_t>(c);
  // UNICODE_STRING lengths are in bytes, two per char16_t, with no terminator counted.
  UNICODE_STRING u{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  PDEVICE_OBJECT d = nullptr;
  NTSTATUS status = IoCreateDevice(g_driver, sizeof(Extension), &u, FILE_DEVICE_CD_ROM, FILE_REMOVABLE_MEDIA, FALSE, &d);
  if (!NT_SUCCESS(status)) {
    // The driver object is freed only if no other device still uses it.
    if (g_devices == 0) {
      IoFreeDriverObject(g_driver);
      g_driver = nullptr;
    }
    return status;
  }
  // The drive's letter, as the mount manager links it on Windows.
  std::u16string dos = u"\\DosDevices\\";
  dos += static_cast<char16_t>(letter);
  dos += u':';
  UNICODE_STRING link{static_cast<USHORT>(dos.size() * 2), static_cast<USHORT>(dos.size() * 2), dos.data()};
  IoCreateSymbolicLink(&link, &u);
  // Owned through the extension; CdRomDeleteClassDevice deletes it.
  auto* state = new ClassState();
  state->Letter = letter;
  state->Counters.MediaChangeCount = state->MediaChangeCount;
  static_cast<Extension*>(d->DeviceExtension)->State = state;
  d->SectorSize = 2048;
  // Cleared only after the extension holds its state.
  d->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  g_devices++;
  *device = d;
  return STATUS_SUCCESS;
}

// Undoes creation in reverse: the link, then the state, then the device. The letter is read from
// the state before the state is deleted.
void CdRomDeleteClassDevice(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> g(g_driverMu);
  std::u16string dos = u"\\DosDevices\\";
  dos += static_cast<char16_t>(StateOf(device).Letter);
  dos += u':';
  UNICODE_STRING link{static_cast<USHORT>(dos.size() * 2), static_cast<USHORT>(dos.size() * 2), dos.data()};
  IoDeleteSymbolicLink(&link);
  delete &StateOf(device);
  IoDeleteDevice(device);
  // Deleting the last device frees the driver, and the next creation loads it again.
  if (--g_devices == 0) {
    IoFreeDriverObject(g_driver);
    g_driver = nullptr;
  }
}

// Replaces any remaining count rather than adding to it; 0 cancels pending injected failures.
void CdRomInjectUnsuccessful(PDEVICE_OBJECT device, ULONG count) {
  ClassState& st = StateOf(device);
  std::lock_guard<std::mutex> g(st.Mu);
  st.InjectUnsuccessful = count;
}

// A copy taken under Mu, so the fields are consistent with one another.
CDROM_CLASS_COUNTERS CdRomCounters(PDEVICE_OBJECT device) {
  ClassState& st = StateOf(device);
  std::lock_guard<std::mutex> g(st.Mu);
  return st.Counters;
}

// Swaps out everything recorded and switches recording on. The first call returns nothing and
// starts the trace.
std::vector<std::vector<UCHAR>> CdRomTakeTrace(PDEVICE_OBJECT device) {
  ClassState& st = StateOf(device);
  std::vector<UCHAR> flat;
  {
    std::lock_guard<std::mutex> g(st.Mu);
    flat.swap(st.Trace);
    st.Tracing = true;
  }
  std::vector<std::vector<UCHAR>> trace;
  // Each step reads a length byte n and takes the next n bytes. For example, {6, 0x25, 0, 0, 0, 0,
  // 0} gives one 6-byte command.
  for (size_t at = 0; at < flat.size(); at += 1 + flat[at])
    trace.emplace_back(flat.begin() + long(at) + 1, flat.begin() + long(at) + 1 + flat[at]);
  return trace;
}
