// The filter's call-down: reads of a mapped Mount Rainier disc go to the
// blocks where the disc keeps them (whole when they stay contiguous, split
// into the filter's own reads when they cross a spare area or a replaced
// block), writes to it are refused as write-protected, and completions of
// media checks and TEST UNIT READY examine or forget the disc.
#include <cstring>

#include "mmc/mmc_opcodes.h"
#include "pelkod.h"

namespace pelkod {

namespace {

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kIorHasSrb = 0x8000;
constexpr uint32_t kIorScatterGather = 0x200;
constexpr uint16_t kIorsError = 16;
constexpr uint16_t kIorsWriteProtect = 31;

uint32_t Be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Every command that records on the medium. A mapped disc may only be read:
// any of these would land on raw blocks (lead-in, tables, spares).
bool WritesMedium(uint8_t op) {
  switch (op) {
    case mmc::kFormatUnit:
    case mmc::kWrite6:
    case mmc::kWrite10:
    case mmc::kErase10:
    case mmc::kWriteAndVerify10:
    case mmc::kWriteLong:
    case mmc::kWriteSame:
    case mmc::kReserveTrack:
    case mmc::kSendOpcInformation:
    case mmc::kCloseTrackSession:
    case mmc::kSendCueSheet:
    case mmc::kWrite16:
    case mmc::kWriteAndVerify16:
    case mmc::kBlank:
    case mmc::kWrite12:
    case mmc::kWriteAndVerify12:
    case mmc::kSendDiscStructure:
      return true;
    default:
      return false;
  }
}

bool Traced(uint16_t func) {
  return func == 0 || func == 1 || (func >= 6 && func <= 10) || func == 12 || func == 15 || func == 18;
}

void TraceStep(const char* step, uint16_t func, const SRB* srb, uint8_t drive, bool withStatus, uint16_t status) {
  if (!Traced(func)) return;
  VsdPrint("PELKOD %s:IOR_func=0x%x", step, func);
  if (srb != nullptr) VsdPrint(",SCSI COMMAND(0x%x)", srb->Cdb[0]);
  if (withStatus) VsdPrint(",Drive=%c:,IOR_status=0x%x\n", 'A' + drive, status);
  else VsdPrint(",Drive=%c:\n", 'A' + drive);
}

MrwDriveSlot* SlotFor(const DCB* dcb) {
  uint8_t drive = dcb->DCB_drive_lttr_equiv;
  return drive < kDriveSlots ? &MrwDriveTable[drive] : nullptr;
}

bool Active(const MrwDriveSlot* slot) { return slot != nullptr && slot->Dcb != nullptr && MappingActive(*slot); }

void Refuse(IOR& ior, SRB* srb, uint16_t status) {
  ior.IOR_status = status;
  if (srb != nullptr) srb->SrbStatus = uint8_t(IorToSrbStatus(status));
}

// A READ(10) or READ(12) on a mapped disc; true when the filter completed it.
bool MapRead(IOP* iop, SRB* srb, int drive, const MrwDriveSlot& slot) {
  IOR& ior = iop->IOP_ior;
  bool read12 = srb->Cdb[0] == 0xA8;
  uint32_t a = Be(srb->Cdb + 2, 4);
  uint32_t n = read12 ? Be(srb->Cdb + 6, 4) : Be(srb->Cdb + 7, 2);
  if (n == 0) return false;
  if (slot.Flags & kTablesUnusable) {
    Refuse(ior, srb, kIorsError);
    return true;
  }
  uint32_t s = MrwMapAddress(drive, a), run = 1;
  while (run < n && MrwMapAddress(drive, a + run) == s + run) ++run;
  if (run == n) {
    srb->Cdb[2] = uint8_t(s >> 24), srb->Cdb[3] = uint8_t(s >> 16), srb->Cdb[4] = uint8_t(s >> 8), srb->Cdb[5] = uint8_t(s);
    VsdPrint("PELKOD:Scsi calldown read start:0x%x, length:0x%x\n", s, n);
    return false;
  }
  // The filter reads the runs into the request's buffer itself: never more
  // than the buffer holds.
  if (srb->DataBuffer == nullptr || uint64_t(n) * kBlock > srb->DataTransferLength) {
    Refuse(ior, srb, kIorsError);
    return true;
  }
  auto* buffer = static_cast<uint8_t*>(srb->DataBuffer);
  uint8_t status = SRB_STATUS_SUCCESS;
  for (uint32_t i = 0; i < n; i += run) {
    s = MrwMapAddress(drive, a + i);
    run = 1;
    while (i + run < n && MrwMapAddress(drive, a + i + run) == s + run) ++run;
    VsdPrint(read12 ? "PELKOD:Scsi our read12 start:0x%x, length:0x%x\n" : "PELKOD:Scsi our read10 start:0x%x, length:0x%x\n",
             s, run);
    status = read12 ? ScsiRead12(slot.Dcb, s, run, kBlock, buffer + uint64_t(i) * kBlock, MrwSharedSense)
                    : ScsiRead10(slot.Dcb, s, uint16_t(run), kBlock, buffer + uint64_t(i) * kBlock, MrwSharedSense);
    ior.IOR_status = SrbToIorStatus(status);
    if (!SrbOk(status)) break;
  }
  // The sender learns the outcome from the request block as from the packet.
  srb->SrbStatus = status;
  if (!SrbOk(status) && srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength != 0)
    std::memcpy(srb->SenseInfoBuffer, MrwSharedSense,
                srb->SenseInfoBufferLength < sizeof MrwSharedSense ? srb->SenseInfoBufferLength : sizeof MrwSharedSense);
  return true;
}

// A plain read: the filter sends it as a READ through the chain, where it is
// mapped like any other.
void PlainRead(IOR& ior, const MrwDriveSlot& slot) {
  if ((ior.IOR_flags & kIorScatterGather) || (slot.Flags & kTablesUnusable)) {
    ior.IOR_status = kIorsError;
    return;
  }
  uint32_t start = ior.IOR_start_addr[0], count = ior.IOR_xfer_count / kBlock;
  VsdPrint("PELKOD:Ior read start:0x%x, length:0x%x\n", start, count);
  uint8_t sense[18] = {};
  uint8_t status = count > 0x7FFF ? ScsiRead12(slot.Dcb, start, count, kBlock, ior.IOR_buffer_ptr, sense)
                                  : ScsiRead10(slot.Dcb, start, uint16_t(count), kBlock, ior.IOR_buffer_ptr, sense);
  ior.IOR_status = SrbToIorStatus(status);
}

void Detect(MrwDriveSlot& slot, int drive) {
  if (slot.Dcb == nullptr || (slot.Flags & kMediumExamined)) return;
  slot.Flags |= kMediumExamined;
  if ((slot.Flags & kDriveHasMrw) || !(slot.Flags & kDriveReadsMethod2) || !MrwDetectMrwFormattedDisc(drive)) return;
  slot.Flags |= kDiscMapped;
  bool sip = false;
  if (MrwGenerateDtEntries(drive, &slot.Table, &sip) != kDtOk) {
    slot.Table = nullptr;
    // A disc without a "SIP" block is no Mount Rainier disc after all (a
    // single-track CD-ROM looks like one until then); one with it but with
    // tables that cannot be used stays guarded and its reads are refused.
    if (sip) slot.Flags |= kTablesUnusable;
    else slot.Flags &= ~kDiscMapped;
  }
}

void Forget(MrwDriveSlot& slot) {
  if (slot.Dcb == nullptr || !(slot.Flags & kMediumExamined)) return;
  slot.Flags &= ~(kMediumExamined | kDiscMapped | kTablesUnusable);
  MrwFreeDtEntries(slot.Table);
  slot.Table = nullptr;
}

void ReleaseQueue(DCB* dcb, uint8_t drive) {
  ISP isp{};
  isp.ISP_func = ISP_CREATE_IOP;
  isp.ISP_IOP_size = uint32_t(sizeof(IOP)) + 188;
  isp.ISP_delta_to_ior = 100;
  isp.ISP_i_c_flags = 2;
  MrwDrp.DRP_ilb->ILB_service_rtn(&isp);
  if (isp.ISP_result != 0 || isp.ISP_IOP_ptr == nullptr) return;
  IOP* iop = isp.ISP_IOP_ptr;
  IOR& ior = iop->IOP_ior;
  ior = IOR{};
  ior.IOR_req_req_handle = iop;
  ior.IOR_flags = 0x509;
  ior.IOR_vol_designtr = drive;
  ior.IOR_func = IOR_CLEAR_QUEUE;
  IOS_SendCommand(&ior, dcb);
  FreeScsiIop(iop, dcb);
}

}  // namespace

uint32_t MrwMapAddress(int drive, uint32_t a) {
  uint32_t r = MrwSearchDtEntries(MrwDriveTable[drive].Table, a);
  if (r == kNone) return a + (a / 4352) * 256 + 1280;
  return r;
}

void OnIORequest(IOP* iop) {
  VsdPrint("In OnIORequest\n");
  if (MrwMutex == nullptr) MrwMutex = _CreateMutex(0, 1);
  _EnterMutex(MrwMutex, 1);
  DCB* dcb = iop->IOP_physical_dcb;
  IOR& ior = iop->IOP_ior;
  uint8_t drive = dcb->DCB_drive_lttr_equiv;
  MrwDriveSlot* slot = SlotFor(dcb);
  if (drive >= 2 && drive <= 25 && slot->Dcb == nullptr) {
    slot->Dcb = dcb;
    MrwFreeDtEntries(slot->Table);
    slot->Table = nullptr;
    slot->Flags &= ~(kDriveHasMrw | kDriveReadsMethod2);
    if (MrwDetectMrwDrive(drive)) slot->Flags |= kDriveHasMrw;
    if (MrwDetectDriveSupportMode2(drive)) slot->Flags |= kDriveReadsMethod2;
  }
  VsdPrint("IOR_flags:%08lx\n", static_cast<unsigned long>(ior.IOR_flags));
  bool complete = false;
  bool active = Active(slot);
  SRB* srb = (ior.IOR_flags & kIorHasSrb) ? ior.IOR_srb : nullptr;
  if (srb != nullptr) {
    uint8_t op = srb->Cdb[0];
    if ((op == 0x28 || op == 0xA8) && active && srb->SenseInfoBuffer != MrwSharedSense)
      complete = MapRead(iop, srb, drive, *slot);
    else if (WritesMedium(op) && active) {
      Refuse(ior, srb, kIorsWriteProtect);
      complete = true;
    }
    VsdPrint("SCSI CMD=%xh,Dcb=%xh,Buff=%xh,Srb=%xh,Iop=%xh,Ior=%xh,Sns=%xh\n", op, unsigned(uintptr_t(dcb)),
             unsigned(uintptr_t(srb->DataBuffer)), unsigned(uintptr_t(srb)), unsigned(uintptr_t(iop)),
             unsigned(uintptr_t(&ior)), unsigned(uintptr_t(srb->SenseInfoBuffer)));
  } else if (ior.IOR_func == IOR_READ) {
    VsdPrint("PELKOD:Before process IOR_READ(Ior 0x00, Cdb 0x28){{{\n");
    if (active) {
      PlainRead(ior, *slot);
      complete = true;
    }
    VsdPrint("PELKOD:After process IOR_READ(Ior 0x00, Cdb 0x28)}}}\n");
  } else if (ior.IOR_func == IOR_WRITE) {
    VsdPrint("PELKOD:Before process IOR_WRITE(Ior 0x01, Cdb 0x2a){{{\n");
    if (active) {
      ior.IOR_status = kIorsWriteProtect;
      complete = true;
    }
    VsdPrint("PELKOD:After process IOR_WRITE(Ior 0x01, Cdb 0x2a)}}}\n");
  }
  if (complete) DoCallBack(iop);
  else DoCallDown(iop);
  _LeaveMutex(MrwMutex);
  VsdPrint("Exit OnIORequest\n");
}

void DoCallDown(IOP* iop) {
  VsdPrint("In DoCallDown\n");
  IOR& ior = iop->IOP_ior;
  uint8_t drive = iop->IOP_physical_dcb->DCB_drive_lttr_equiv;
  SRB* srb = (ior.IOR_flags & kIorHasSrb) ? ior.IOR_srb : nullptr;
  uint16_t func = ior.IOR_func;
  TraceStep("DoCallDown1", func, srb, drive, false, 0);
  IOP_PushCallback(iop, DoCallBack, reinterpret_cast<uintptr_t>(iop->IOP_calldown_ptr));
  iop->IOP_calldown_ptr = iop->IOP_calldown_ptr->DCB_cd_next;
  iop->IOP_calldown_ptr->DCB_cd_io_address(iop);
  // The request may be complete and its packet gone by now.
  VsdPrint("PELKOD DoCallDown2:IOR_func=0x%x,Drive=%c:\n", func, 'A' + drive);
  VsdPrint("Out DoCallDown\n");
}

void DoCallBack(IOP* iop) {
  VsdPrint("In DoCallBack\n");
  // Everything needed after the completion above is taken now: the layer
  // above may free the packet in its completion.
  IOR& ior = iop->IOP_ior;
  DCB* dcb = iop->IOP_physical_dcb;
  uint8_t drive = dcb->DCB_drive_lttr_equiv;
  SRB* srb = (ior.IOR_flags & kIorHasSrb) ? ior.IOR_srb : nullptr;
  uint16_t func = ior.IOR_func, status = ior.IOR_status;
  uint8_t srbStatus = srb != nullptr ? srb->SrbStatus : 0, op = srb != nullptr ? srb->Cdb[0] : 0;
  TraceStep("DoCallBack1", func, srb, drive, true, status);

  --iop->IOP_callback_ptr;
  iop->IOP_callback_ptr->IOP_CB_address(iop);

  if (drive < kDriveSlots) {
    MrwDriveSlot& slot = MrwDriveTable[drive];
    if (srb != nullptr && status == IORS_SUCCESS) {
      if (srbStatus & SRB_STATUS_QUEUE_FROZEN) ReleaseQueue(dcb, drive);
      if (op == 0x00) {
        if (SrbOk(srbStatus)) Detect(slot, drive);
        else Forget(slot);
      }
    } else if (func == IOR_MEDIA_CHECK_RESET) {
      if (status == IORS_SUCCESS) Detect(slot, drive);
      else Forget(slot);
    }
  }
  VsdPrint("PELKOD DoCallBack2:IOR_func=0x%x,Drive=%c:,IOR_status=0x%x\n", func, 'A' + drive, status);
  VsdPrint("Out DoCallBack\n");
}

}  // namespace pelkod
