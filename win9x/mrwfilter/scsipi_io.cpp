// The filter's own SCSI commands: each wrapper fills a request block, and
// DoExecScsiCmd wraps it into an I/O packet, sends it from the top of the
// device's call-down chain (so it passes this filter too) and waits for it.
#include <cstring>

#include "pelkod.h"

namespace pelkod {

namespace {

constexpr const char* kUnit = "ScsiPI_IO.c";
// Also given to the device as the sense buffer length.
constexpr uint32_t kSenseBytes = 18;
// Room for one scatter-gather descriptor, placed after the device's expansion area.
constexpr uint32_t kSgdBytes = 8;
constexpr uint32_t kSrbArea = 80;  // the request block, the packet's address and a zero word
// This machine's request block is wider than 64 bytes (its pointers are).
constexpr uint32_t SrbAreaBytes() { return sizeof(SRB) + 16 > kSrbArea ? uint32_t(sizeof(SRB)) + 16 : kSrbArea; }
// Every wrapper here only reads from the device.
constexpr uint32_t kDirIn = SRB_FLAGS_DATA_IN;

// Where the parts of the packet lie in the packet's own area.
struct PacketLayout {
  // Offsets from the start of the packet's area; Size is the whole packet.
  uint32_t Sgd, SrbArea, SrbExtension, Size;
};

// Depends only on DCB fields, so AllocScsiIop and DoExecScsiCmd compute the same offsets. Example:
// an expansion of 40 and a 64-byte SRB give Sgd 40, SrbArea (40+8+15)&~15 = 48, SrbExtension 48+80
// = 128, and Size sizeof(IOP)+128+srb_ext_size.
PacketLayout LayoutFor(const DCB* dcb) {
  PacketLayout l{};
  l.Sgd = dcb->DCB_expansion_length;
  l.SrbArea = (l.Sgd + kSgdBytes + 15) & ~15u;
  l.SrbExtension = l.SrbArea + ((SrbAreaBytes() + 15) & ~15u);
  l.Size = uint32_t(sizeof(IOP)) + l.SrbExtension + dcb->DCB_srb_ext_size;
  return l;
}

SRB* SrbOf(IOP* iop, const PacketLayout& l) { return reinterpret_cast<SRB*>(iop->Area() + l.SrbArea); }

// A bad argument is reported and answered with SRB_STATUS_ERROR without sending anything.
// Otherwise the returned status stays pending when no packet could be allocated.
uint8_t Wrapper(DCB* dcb, const uint8_t* cdb, uint8_t cdbLength, void* data, uint32_t bytes, uint8_t* sense,
                uint32_t timeout) {
  if (dcb == nullptr || sense == nullptr || (bytes != 0 && data == nullptr)) {
    ReportAssert(kUnit, __LINE__);
    return SRB_STATUS_ERROR;
  }
  ScsiRequest r{};
  std::memcpy(r.Srb.Cdb, cdb, cdbLength);
  r.Srb.CdbLength = cdbLength;
  r.Srb.DataTransferLength = bytes;
  r.Srb.DataBuffer = data;
  r.Srb.SenseInfoBuffer = sense;
  r.Srb.PathId = dcb->DCB_bus_number;
  r.Srb.TargetId = dcb->DCB_target_id;
  r.Srb.Lun = dcb->DCB_lun;
  DoExecScsiCmd(dcb, &r, kDirIn, timeout);
  return r.Srb.SrbStatus;
}

// Example: 34 with length 2 is copied as 22 00, then reversed to 00 22.
void PutBe(uint8_t* at, uint32_t value, int length) {
  std::memcpy(at, &value, size_t(length));  // the low bytes of a little-endian host
  ReverseBytes(at, length);
}

}  // namespace

// Swaps from both ends inward; a length of 0 or 1 leaves the field unchanged.
void ReverseBytes(void* field, int length) {
  auto* b = static_cast<uint8_t*>(field);
  for (int i = 0, j = length - 1; i < j; ++i, --j) {
    uint8_t t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}

IOP* AllocScsiIop(DCB* dcb) {
  PacketLayout l = LayoutFor(dcb);
  // The service takes a 16-bit size: a device whose extensions push the
  // packet past it gets no packet rather than a short one.
  if (l.Size > 0xFFFF) return nullptr;
  ISP isp{};
  isp.ISP_func = ISP_CREATE_IOP;
  isp.ISP_IOP_size = l.Size;
  isp.ISP_delta_to_ior = dcb->DCB_expansion_length + 100;
  isp.ISP_i_c_flags = 2;
  MrwDrp.DRP_ilb->ILB_service_rtn(&isp);
  // Any service failure or missing packet yields null, which DoExecScsiCmd treats as a failed
  // command.
  if (isp.ISP_result != 0 || isp.ISP_IOP_ptr == nullptr) return nullptr;
  IOP* iop = isp.ISP_IOP_ptr;
  // Zeroes the whole request-block area, so any field DoExecScsiCmd does not set starts at zero.
  std::memset(iop->Area() + l.SrbArea, 0, SrbAreaBytes());
  IOR& ior = iop->IOP_ior;
  ior.IOR_func = IOR_SCSI_PASS_THROUGH;
  ior.IOR_status = 18;  // in progress
  ior.IOR_flags = 0xC500;
  ior.IOR_next = nullptr;
  ior.IOR_num_sgds = 0;
  ior.IOR_vol_designtr = dcb->DCB_drive_lttr_equiv;
  // The request block lies inside the packet, so it is only valid until the packet is freed.
  ior.IOR_srb = SrbOf(iop, l);
  iop->IOP_physical_dcb = dcb;
  return iop;
}

void FreeScsiIop(IOP* iop, DCB*) {
  ISP isp{};
  isp.ISP_func = ISP_DEALLOC_MEM;
  isp.ISP_mem_ptr = iop;
  MrwDrp.DRP_ilb->ILB_service_rtn(&isp);
}

void DoExecScsiCmd(DCB* dcb, ScsiRequest* request, uint32_t srbFlags, uint32_t timeout) {
  VsdPrint("In DoExecScsiCmd\n");
  if (dcb == nullptr || request == nullptr) {
    ReportAssert(kUnit, __LINE__);
    return;
  }
  // Set before allocating, so a missing packet leaves the caller's status pending.
  request->Srb.SrbStatus = SRB_STATUS_PENDING;
  IOP* iop = AllocScsiIop(dcb);
  if (iop == nullptr) return;  // status stays pending: a failure to every caller
  PacketLayout l = LayoutFor(dcb);
  SRB* srb = SrbOf(iop, l);
  *srb = request->Srb;
  srb->SrbLength = 64;
  srb->SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
  srb->PathId = dcb->DCB_bus_number;
  srb->TargetId = dcb->DCB_target_id;
  srb->Lun = dcb->DCB_lun;
  srb->NextSrb = nullptr;
  srb->SrbExtension = iop->Area() + l.SrbExtension;
  srb->SenseInfoBufferLength = kSenseBytes;
  srb->SrbStatus = SRB_STATUS_PENDING;
  srb->SrbFlags = srbFlags;
  srb->TimeOutValue = timeout;
  // The packet's own address and a zero word follow the request block, inside the area
  // SrbAreaBytes reserves.
  uintptr_t self = reinterpret_cast<uintptr_t>(iop);
  std::memcpy(reinterpret_cast<uint8_t*>(srb + 1), &self, sizeof self);
  std::memset(reinterpret_cast<uint8_t*>(srb + 1) + sizeof self, 0, 4);

  IOR& ior = iop->IOP_ior;
  ior.IOR_xfer_count = srb->DataTransferLength;
  ior.IOR_buffer_ptr = srb->DataBuffer;
  ior.IOR_flags = (ior.IOR_flags & ~0x2u) | 0x200 | 0x8;
  ior.IOR_num_sgds = 0;
  MrwDrp.DRP_ilb->ILB_int_io_criteria_rtn(iop);
  // The results are read back from the packet only after this call returns.
  MrwDrp.DRP_ilb->ILB_internal_request(iop, dcb);

  // Copies back the whole block, status included. This has to come before the free, because srb
  // points into the packet.
  request->Srb = *srb;
  FreeScsiIop(iop, dcb);
  VsdPrint("Exit DoExecScsiCmd\n");
}

// Only the low 6 bits are looked at; e.g. 0x41 gives 0 and an unlisted code gives 16.
uint16_t SrbToIorStatus(uint8_t srbStatus) {
  switch (srbStatus & 0x3F) {
    case 0x00: return 18;
    case 0x01: return 0;
    case 0x02: return 17;
    case 0x05: return 33;
    case 0x06: case 0x22: return 22;
    case 0x07: case 0x20: case 0x21: return 21;
    case 0x08: return 23;
    case 0x09: case 0x0A: case 0x0B: return 30;
    default: return 16;
  }
}

// The high byte passes through; e.g. 0x0112 becomes 0x0100. The mapping is not an exact inverse of
// SrbToIorStatus: 0x06 goes to 22 and comes back as 0x22.
uint16_t IorToSrbStatus(uint16_t iorStatus) {
  uint16_t low;
  switch (iorStatus & 0xFF) {
    case 0: low = 1; break;
    case 17: low = 2; break;
    case 18: low = 0; break;
    case 21: low = 0x20; break;
    case 22: low = 0x22; break;
    case 23: low = 8; break;
    case 30: low = 9; break;
    case 33: low = 5; break;
    default: low = 4;
  }
  return uint16_t((iorStatus & 0xFF00) | low);
}

uint8_t ScsiReadDiscInfo(DCB* dcb, uint8_t* data, uint8_t* sense) {
  uint8_t cdb[10] = {0x51};
  PutBe(cdb + 7, 34, 2);
  uint8_t status = Wrapper(dcb, cdb, 10, data, 34, sense, 60);
  VsdPrint("Exit ScsiReadDiscInfo\n");
  return status;
}

uint8_t ScsiReadTrackInfo(DCB* dcb, uint8_t addressType, uint32_t number, uint8_t* data, uint8_t* sense) {
  // The address type keeps its low two bits in byte 1; the number fills bytes 2-5.
  uint8_t cdb[10] = {0x52, uint8_t(addressType & 3)};
  PutBe(cdb + 2, number, 4);
  PutBe(cdb + 7, 36, 2);
  uint8_t status = Wrapper(dcb, cdb, 10, data, 36, sense, 60);
  VsdPrint("Exit ScsiReadTrackInfo\n");
  return status;
}

uint8_t ScsiReadCapacity(DCB* dcb, uint8_t* data, uint8_t* sense) {
  uint8_t cdb[10] = {0x25};
  VsdPrint("In ScsiReadCapacity\n");
  return Wrapper(dcb, cdb, 10, data, 8, sense, 60);
}

uint8_t ScsiModeSense(DCB* dcb, uint8_t page, uint16_t length, uint8_t* data, uint8_t* sense) {
  // Only the 6-bit page code is used, so the page-control bits stay zero. The same length bounds
  // both the request and the transfer.
  uint8_t cdb[10] = {0x5A, 0, uint8_t(page & 0x3F)};
  PutBe(cdb + 7, length, 2);
  uint8_t status = Wrapper(dcb, cdb, 10, data, length, sense, 60);
  VsdPrint("Out ScsiModeSense\n");
  return status;
}

uint8_t ScsiGetConfiguration(DCB* dcb, uint16_t feature, uint16_t length, uint8_t* data, uint8_t* sense) {
  // A byte-1 value of 2 asks MMC for the header and only the named feature.
  uint8_t cdb[10] = {0x46, 2};
  PutBe(cdb + 2, feature, 2);
  PutBe(cdb + 7, length, 2);
  VsdPrint("In ScsiGetConfiguration\n");
  return Wrapper(dcb, cdb, 10, data, length, sense, 6000);
}

uint8_t ScsiRead10(DCB* dcb, uint32_t block, uint16_t count, uint32_t blockSize, void* data, uint8_t* sense) {
  uint8_t cdb[10] = {0x28};
  PutBe(cdb + 2, block, 4);
  PutBe(cdb + 7, count, 2);
  VsdPrint("In ScsiRead10\n");
  return Wrapper(dcb, cdb, 10, data, uint32_t(count) * blockSize, sense, 10000);
}

uint8_t ScsiRead12(DCB* dcb, uint32_t block, uint32_t count, uint32_t blockSize, void* data, uint8_t* sense) {
  uint8_t cdb[12] = {0xA8};
  PutBe(cdb + 2, block, 4);
  PutBe(cdb + 6, count, 4);
  VsdPrint("In ScsiRead12\n");
  // The product is computed in 64 bits so an oversized transfer is refused. For example, 0x200000
  // blocks of 2048 bytes come to 2^32, one past the 32-bit limit.
  uint64_t bytes = uint64_t(count) * blockSize;
  if (bytes > 0xFFFFFFFFu) {
    ReportAssert(kUnit, __LINE__);
    return SRB_STATUS_ERROR;
  }
  return Wrapper(dcb, cdb, 12, data, uint32_t(bytes), sense, 10000);
}

}  // namespace pelkod
