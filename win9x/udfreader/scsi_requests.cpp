// SCSI commands the reader builds itself and sends through the I/O
// supervisor to the CD-ROM device of a volume: sending and completion,
// READ(10) with its splitting, and PREVENT ALLOW MEDIUM REMOVAL.
#include <cstring>

#include "reader.h"

namespace telvorax {
namespace {

// Length of the sense data each SRB asks for, and of the zeroed sense area and caller buffer.
constexpr uint32_t kSenseBytes = 18;
// The sense area moves to the next page start when it would cross one, so
// its slot holds it in either place.
constexpr uint32_t kSenseSlot = 2 * kSenseBytes;
constexpr uint32_t kSgdBytes = 16;

// What the completion routine needs once the request ends; it is stored inside the IOP's own
// memory at the Context offset, so it disappears when the IOP is freed.
struct Completion {
  UdfVolume* Volume;
  uint8_t* Status;
  uint8_t* Sense;
  bool Waiter;
};

struct RequestLayout {
  uint32_t Expansion, Context, Srb, SrbExt, Sgd, Sense, Size;
};

// Offsets from the IOP area, each piece rounded up to 16 bytes. Example: an expansion length of 20
// puts Context at 32, and an SRB extension size of 10 still takes 16 bytes before the
// scatter-gather slot. Size adds the IOP itself and the sense slot.
RequestLayout LayoutFor(const DCB* dcb) {
  RequestLayout l{};
  l.Expansion = 0;
  l.Context = (dcb->DCB_expansion_length + 15) & ~15u;
  l.Srb = l.Context + ((sizeof(Completion) + 15) & ~15u);
  l.SrbExt = l.Srb + ((sizeof(SRB) + 15) & ~15u);
  l.Sgd = l.SrbExt + ((dcb->DCB_srb_ext_size + 15) & ~15u);
  l.Sense = l.Sgd + kSgdBytes;
  l.Size = uint32_t(sizeof(IOP)) + l.Sense + kSenseSlot;
  return l;
}

// Completion is copied out before FreeIop because it sits in the memory being freed. Status 255
// stands for a request without an SRB. Only a waiting request writes the status, clears
// Volume->Busy and signals its address, which ends the _BlockOnID loop in WaitedCommand.
void ReaderCompletion(IOR* ior) {
  IOP* iop = ior->IOR_req_req_handle;
  RequestLayout l = LayoutFor(iop->IOP_physical_dcb);
  Completion c = *reinterpret_cast<Completion*>(iop->Area() + l.Context);
  SRB* srb = ior->IOR_srb;
  uint8_t status = srb != nullptr ? srb->SrbStatus : 255;
  if (status != SRB_STATUS_SUCCESS && srb != nullptr && srb->SenseInfoBuffer != nullptr && c.Sense != nullptr)
    std::memcpy(c.Sense, srb->SenseInfoBuffer, 16);
  FreeIop(iop);
  if (c.Waiter) {
    *c.Status = status;
    c.Volume->Busy = 0;
    _SignalID(reinterpret_cast<uintptr_t>(&c.Volume->Busy));
  }
}

}  // namespace

IOP* CreateIop(DCB* dcb, uint32_t size) {
  ISP isp{};
  isp.ISP_func = ISP_CREATE_IOP;
  isp.ISP_IOP_size = size + dcb->DCB_expansion_length;
  isp.ISP_delta_to_ior = dcb->DCB_expansion_length;
  g_Reader.Ilb->ILB_service_rtn(&isp);
  if (isp.ISP_result != 0) return nullptr;
  isp.ISP_IOP_ptr->IOP_physical_dcb = dcb;
  return isp.ISP_IOP_ptr;
}

void FreeIop(IOP* iop) {
  ISP isp{};
  isp.ISP_func = ISP_DEALLOC_MEM;
  isp.ISP_mem_ptr = iop;
  g_Reader.Ilb->ILB_service_rtn(&isp);
}

int SendScsiCommand(const uint8_t* cdb, uint8_t cdbLength, int direction, void* data, uint32_t bytes,
                    UdfVolume* volume, uint8_t* status, uint8_t* sense, bool wait, DCB* dcb) {
  RequestLayout l = LayoutFor(dcb);
  // CreateIop adds the expansion length back, so the IOP comes out l.Size bytes long.
  IOP* iop = CreateIop(dcb, l.Size - dcb->DCB_expansion_length);
  if (iop == nullptr) return ERR_NO_MEMORY;
  // A null buffer means no transfer whatever bytes says, so neither the IOR nor the SRB points at
  // data.
  if (data == nullptr) bytes = 0;
  auto* srb = reinterpret_cast<SRB*>(iop->Area() + l.Srb);
  auto* ctx = reinterpret_cast<Completion*>(iop->Area() + l.Context);
  *ctx = Completion{volume, status, sense, wait};
  IOR& ior = iop->IOP_ior;
  ior.IOR_func = g_Reader.Windows98 ? IOR_SCSI_PASS_THROUGH : IOR_SCSI_REQUEST;
  ior.IOR_flags = wait ? 0xC609 : 0xC709;
  if (direction == 1) ior.IOR_flags |= IORF_DATA_IN;
  if (direction == 2) ior.IOR_flags |= IORF_DATA_OUT;
  ior.IOR_callback = wait ? ReaderCompletion : nullptr;
  ior.IOR_start_addr[0] = ior.IOR_start_addr[1] = 0;
  ior.IOR_xfer_count = bytes;
  ior.IOR_buffer_ptr = bytes != 0 ? data : nullptr;
  ior.IOR_vol_designtr = dcb->DCB_drive_lttr_equiv;
  ior.IOR_srb = srb;
  iop->IOP_timer = iop->IOP_timer_orig = 28;

  uint8_t* senseArea = iop->Area() + l.Sense;
  uintptr_t at = reinterpret_cast<uintptr_t>(senseArea);
  // Example with 4096-byte pages: an area at 0x1FF8 would end at 0x2009, so it moves 8 bytes to
  // 0x2000. A move is at most 17 bytes, which the doubled slot leaves room for.
  if (at / kPageSize != (at + kSenseBytes - 1) / kPageSize) senseArea += kPageSize - at % kPageSize;
  std::memset(senseArea, 0, kSenseBytes);
  if (sense != nullptr) std::memset(sense, 0, kSenseBytes);

  srb->SrbLength = 64;
  srb->SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
  srb->PathId = dcb->DCB_bus_number;
  srb->TargetId = dcb->DCB_target_id;
  srb->Lun = dcb->DCB_lun;
  // ATAPI devices always get a 12-byte CDB; the memset below zeroes the bytes past a shorter
  // caller CDB, e.g. bytes 10 and 11 of a READ(10).
  srb->CdbLength = (dcb->DCB_device_flags2 & DCB_DEV2_ATAPI_DEVICE) ? 12 : cdbLength;
  srb->SenseInfoBufferLength = kSenseBytes;
  srb->SrbFlags = direction == 1 ? SRB_FLAGS_DATA_IN : direction == 2 ? SRB_FLAGS_DATA_OUT : 0;
  srb->DataTransferLength = bytes;
  srb->TimeOutValue = 28;
  srb->DataBuffer = ior.IOR_buffer_ptr;
  srb->SenseInfoBuffer = senseArea;
  srb->SrbExtension = iop->Area() + l.SrbExt;
  std::memset(srb->Cdb, 0, sizeof srb->Cdb);
  std::memcpy(srb->Cdb, cdb, cdbLength > 16 ? 16 : cdbLength);

  // Only requests that move data go through the criteria routine before being queued.
  if (bytes != 0) g_Reader.Ilb->ILB_int_io_criteria_rtn(iop);
  g_Reader.Ilb->ILB_internal_request(iop, dcb);
  // Without wait no callback is set, so the completion runs here right after hand-over and frees
  // the IOP.
  if (!wait) ReaderCompletion(&ior);
  return 0;
}

int SenseCode(const uint8_t* sense) {
  // Sense key (byte 2, low nibble) goes to bits 16–19, ASC to bits 8–15 and ASCQ to bits 0–7, with
  // bit 27 marking a sense-derived code, so the result is always positive. Example: key 3, ASC
  // 11h, ASCQ 0 gives 0x08031100.
  uint32_t code = 0x08000000u | uint32_t(sense[2] & 0x0F) << 16 | uint32_t(sense[12]) << 8 | sense[13];
  // The filemark, end-of-medium and length flags get a bit of their own:
  // or-ed into the key they would turn one key into another.
  if (sense[2] & 0xE0) code |= 0x00100000u;
  return int(code);
}

int WaitedCommand(UdfVolume* volume, const uint8_t* cdb, uint8_t length, int direction, void* data, uint32_t bytes,
                  uint8_t* senseOut) {
  uint8_t status = 0;
  uint8_t sense[kSenseBytes];
  // Busy is set before sending because the completion clears it; setting it afterwards could
  // overwrite a completion that already ran, and the loop below would never end.
  volume->Busy = 1;
  int rc = SendScsiCommand(cdb, length, direction, data, bytes, volume, &status, sense, true, volume->Dcb);
  if (rc != 0) {
    volume->Busy = 0;
    return rc;
  }
  while (volume->Busy != 0) _BlockOnID(reinterpret_cast<uintptr_t>(&volume->Busy), 7);
  if (senseOut != nullptr) std::memcpy(senseOut, sense, kSenseBytes);
  // A data overrun counts as success; a failure without valid autosense gives -1, which callers
  // keep apart from sense codes.
  if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN) return 0;
  if (status & SRB_STATUS_AUTOSENSE_VALID) return SenseCode(sense);
  return -1;
}

uint32_t SectorsPerCommand(const DCB* dcb) {
  // Example with 2048-byte sectors: a 65536-byte limit gives 32 sectors; a limit below one sector
  // still gives 1.
  uint32_t n = dcb->DCB_max_xfer_len / kSectorSize;
  if (n == 0) return 1;
  // An 8-bit count; a multiple of 256 would give none, so it reads 255.
  return n % 256 != 0 ? n % 256 : 255;
}

namespace {
// True only for sense-derived codes with ASC 17h or 18h, the SCSI recovered-data codes, which the
// callers below treat as success.
bool Recovered(int code) {
  int asc = (code >> 8) & 0xFF;
  return code > 0 && (code & 0x08000000) && (asc == 0x17 || asc == 0x18);
}
}  // namespace

int Read10(UdfVolume* volume, uint32_t start, uint32_t count, void* buffer, uint32_t* failing) {
  if (start >= volume->Capacity) return ERR_VOLUME_GONE;
  // Example: Capacity 1000, start 990, count 20 reads only the 10 sectors up to 999.
  if (count > volume->Capacity - start) count = volume->Capacity - start;
  uint32_t per = SectorsPerCommand(volume->Dcb);
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    uint32_t n = count < per ? count : per;
    // Set to the first sector of each command, so a failure with no better information still names
    // a block.
    if (failing != nullptr) *failing = start;
    uint8_t cdb[10] = {0x28, 0, uint8_t(start >> 24), uint8_t(start >> 16), uint8_t(start >> 8), uint8_t(start),
                       0, uint8_t(n >> 8), uint8_t(n), 0};
    uint8_t sense[kSenseBytes];
    int code = WaitedCommand(volume, cdb, 10, 1, out, n * kSectorSize, sense);
    if (code != 0 && !Recovered(code)) {
      // The information field holds the failing block only when it is valid.
      if (code != -1 && code != ERR_NO_MEMORY && (sense[2] & 0x0F) == 3 && (sense[0] & 0x80) && failing != nullptr)
        *failing = uint32_t(sense[3]) << 24 | uint32_t(sense[4]) << 16 | uint32_t(sense[5]) << 8 | sense[6];
      return code;
    }
    start += n;
    count -= n;
    out += size_t(n) * kSectorSize;
  }
  return 0;
}

int PreventAllowMediumRemoval(UdfVolume* volume, uint8_t value) {
  uint8_t cdb[12] = {0x1E, 0, 0, 0, value, 0, 0, 0, 0, 0, 0, 0};
  int rc = WaitedCommand(volume, cdb, 12, 0, nullptr, 0);
  // Recovered data counts as success.
  return Recovered(rc) ? 0 : rc;
}

}  // namespace telvorax
