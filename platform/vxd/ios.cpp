// The I/O supervisor substitute (see ios.h).
#include "ostrel/vxd/ios.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "aspi/aspi_srb.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/vxd/vmm.h"

namespace vxd {
namespace {

// Shared by the service routine, the port driver and the registration and device calls, all under
// Lock; Lock is recursive so a chain that calls back into the service routine from the port
// driver's thread does not deadlock.
struct IosState {
  std::recursive_mutex Lock;
  bool Present = true;
  // Copied into every registering driver's DRP; only DRP_REMAIN_RESIDENT and DRP_MINIMIZE keep the
  // driver on the list that hears device events.
  uint16_t RegistrationResult = DRP_REMAIN_RESIDENT;
  std::vector<DRP*> Drivers;
  std::vector<DCB*> Devices;
  testing::PortFault Fault = testing::PortFault::None;
  // How many more SRB commands get Fault; each command that passes the checks in ExecuteSrb uses
  // one, and at zero commands run normally.
  int FaultCount = 0;
  // Same countdown as the VMM's: -1 never fails, otherwise that many more creations succeed and
  // all later ones return null.
  int CreateIopSuccessesLeft = -1;
  // Byte offset of the IOP inside a page-aligned block; -1 means a plain malloc block.
  int IopPlacement = -1;
  std::map<IOP*, void*> Iops;  // IOP -> the block it was placed in
  std::vector<testing::ServiceCall> ServiceCalls;
  std::vector<testing::PortRecord> PortLog;
};

IosState& State() {
  static IosState s;
  return s;
}

void ServiceRoutine(ISP* isp);
void InternalRequest(IOP* iop, DCB* dcb);
void IoCriteria(IOP* iop);

// The ILB handed to every registering driver; both I/O-criteria slots point at the same routine.
ILB& TheIlb() {
  static ILB ilb{ServiceRoutine, Out_Debug_String, InternalRequest, IoCriteria, IoCriteria};
  return ilb;
}

// Sizes below sizeof(IOP) are refused, as is any creation once the countdown reaches zero. With
// placement 100 and size 512, a 612-byte block is taken and the IOP starts at byte 100, so its
// last byte is the block's last byte.
IOP* CreateIop(uint32_t size, uint32_t delta) {
  IosState& s = State();
  if (size < sizeof(IOP)) return nullptr;
  if (s.CreateIopSuccessesLeft == 0) return nullptr;
  if (s.CreateIopSuccessesLeft > 0) --s.CreateIopSuccessesLeft;
  void* block = nullptr;
  IOP* iop = nullptr;
  if (s.IopPlacement >= 0) {
    // Page-aligned block that ends where the IOP ends, so a write past the
    // IOP leaves the block.
    if (::posix_memalign(&block, kPageSize, size_t(s.IopPlacement) + size) != 0) return nullptr;
    iop = reinterpret_cast<IOP*>(static_cast<char*>(block) + s.IopPlacement);
  } else {
    block = std::malloc(size);
    iop = static_cast<IOP*>(block);
  }
  if (block == nullptr) return nullptr;
  // Only the IOP's own size bytes are cleared; with placement, the bytes before the offset stay as
  // allocated.
  std::memset(static_cast<void*>(iop), 0, size);
  iop->IOP_size = size;
  iop->IOP_delta_to_ior = delta;
  iop->IOP_callback_ptr = iop->IOP_callback_stack;
  // Lets IOS_SendCommand find the IOP again from the IOR alone.
  iop->IOP_ior.IOR_req_req_handle = iop;
  // Keyed by the IOP but holding the block, so a placed IOP is freed by its block's start rather
  // than its own address.
  s.Iops[iop] = block;
  return iop;
}

// An entry is built from the ISP and linked before the first entry with a higher load group. With
// groups 3, 5 and the port driver, a new 4 goes between 3 and 5, a new 5 goes after the existing
// 5, and the loop never passes the last entry, so the port driver stays at the end.
void InsertCallDown(ISP* isp) {
  DCB* dcb = isp->ISP_i_cd_dcb;
  void* mem = _HeapAllocate(sizeof(CallDownEntry), HEAPZEROINIT);
  if (dcb == nullptr || mem == nullptr) {
    // Frees the block when only the DCB was missing; a null block is ignored by _HeapFree.
    _HeapFree(mem, 0);
    isp->ISP_result = 1;
    return;
  }
  auto* e = static_cast<CallDownEntry*>(mem);
  e->DCB_cd_io_address = isp->ISP_i_cd_req;
  e->DCB_cd_flags = isp->ISP_i_cd_flags;
  e->DCB_cd_ddb = isp->ISP_i_cd_lgn;
  e->DCB_cd_expan_len = isp->ISP_i_cd_expan_len;
  // Lower load groups sit nearer the top; the port driver stays at the bottom.
  CallDownEntry** at = &dcb->DCB_ptr_cd;
  while ((*at)->DCB_cd_next != nullptr && (*at)->DCB_cd_ddb <= e->DCB_cd_ddb) at = &(*at)->DCB_cd_next;
  e->DCB_cd_next = *at;
  *at = e;
  // Each inserted layer adds its expansion length to the DCB's total.
  dcb->DCB_expansion_length += e->DCB_cd_expan_len;
}

void ServiceRoutine(ISP* isp) {
  IosState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.Lock);
  // Cleared first, so a caller sees 0 unless a case below sets 1.
  isp->ISP_result = 0;
  switch (isp->ISP_func) {
    case ISP_CREATE_IOP:
      isp->ISP_IOP_ptr = CreateIop(isp->ISP_IOP_size, isp->ISP_delta_to_ior);
      if (isp->ISP_IOP_ptr == nullptr) isp->ISP_result = 1;
      return;
    case ISP_DEALLOC_MEM: {
      auto it = s.Iops.find(static_cast<IOP*>(isp->ISP_mem_ptr));
      // Only pointers returned by ISP_CREATE_IOP are accepted.
      if (it == s.Iops.end()) std::abort();  // not an IOP of ours: the system would stop
      std::free(it->second);
      s.Iops.erase(it);
      return;
    }
    case ISP_INSERT_CALLDOWN:
      InsertCallDown(isp);
      return;
    case ISP_MEDIA_EJECTED:
    case ISP_MEDIA_MOUNTED:
      // Media events only get recorded for tests to read back through DeviceServiceCalls.
      s.ServiceCalls.push_back({isp->ISP_func, isp->ISP_i_cd_dcb});
      return;
    default:
      isp->ISP_result = 1;
  }
}

// The IOS's own completion at the top of the chain: the sender's callback.
void TopCompletion(IOP* iop) {
  IOR& ior = iop->IOP_ior;
  if (ior.IOR_callback != nullptr) ior.IOR_callback(&ior);
}

// The callback stack is reset and TopCompletion pushed first, so the last pop, done by the port
// driver's Complete unless a layer above pushed its own, lands on the sender's IOR_callback. The
// request then enters at the top of the DCB's call-down chain.
void StartAtTop(IOP* iop, DCB* dcb) {
  iop->IOP_physical_dcb = dcb;
  iop->IOP_callback_ptr = iop->IOP_callback_stack;
  IOP_PushCallback(iop, TopCompletion, 0);
  iop->IOP_calldown_ptr = dcb->DCB_ptr_cd;
  iop->IOP_calldown_ptr->DCB_cd_io_address(iop);
}

void InternalRequest(IOP* iop, DCB* dcb) { StartAtTop(iop, dcb); }

// One descriptor is claimed whenever there is data to move, counting the SRB's length for SRB
// requests and IOR_xfer_count otherwise; ExecuteSrb and BlockTransfer reject a transfer whose
// count is still zero.
void IoCriteria(IOP* iop) {
  IOR& ior = iop->IOP_ior;
  bool data = ior.IOR_srb != nullptr ? ior.IOR_srb->DataTransferLength != 0 : ior.IOR_xfer_count != 0;
  ior.IOR_num_sgds = data ? 1 : 0;
}

// Pops one callback and calls it; every path through the port driver ends here exactly once.
void Complete(IOP* iop) {
  --iop->IOP_callback_ptr;
  iop->IOP_callback_ptr->IOP_CB_address(iop);
}

ostrel::mmc::ScsiResult Run(DCB* dcb, const uint8_t* cdb, uint8_t length, uint8_t dir, void* data, uint32_t bytes) {
  ostrel::mmc::ScsiRequest q{cdb, length, dir, static_cast<uint8_t*>(data), bytes};
  return ostrel::mmc::ExecuteScsi(dcb->DCB_emulated_drive, q);
}

// Only execute-SCSI SRBs with a CDB of 1 to 16 bytes reach the drive; SRB requests are logged here
// with their CDB, other functions by PortDriver without one.
void ExecuteSrb(DCB* dcb, IOR& ior) {
  IosState& s = State();
  SRB* srb = ior.IOR_srb;
  if (srb == nullptr || srb->SrbFunction != SRB_FUNCTION_EXECUTE_SCSI || srb->CdbLength == 0 ||
      srb->CdbLength > 16) {
    if (srb != nullptr) srb->SrbStatus = SRB_STATUS_ERROR;
    ior.IOR_status = IORS_INVALID_COMMAND;
    return;
  }
  s.PortLog.push_back({ior.IOR_func, std::vector<uint8_t>(srb->Cdb, srb->Cdb + srb->CdbLength), ior.IOR_flags});
  // A transfer needs its buffer described by the I/O-criteria routine.
  if (srb->DataTransferLength != 0 && (srb->DataBuffer == nullptr || ior.IOR_num_sgds == 0)) {
    srb->SrbStatus = SRB_STATUS_ERROR;
    ior.IOR_status = IORS_ERROR_DESIGNTR;
    return;
  }
  bool overrun = false;
  // A frozen queue or timeout returns before the drive sees the command.
  if (s.FaultCount > 0 && s.Fault != testing::PortFault::None) {
    --s.FaultCount;
    switch (s.Fault) {
      case testing::PortFault::FrozenQueue:
        srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_QUEUE_FROZEN;
        ior.IOR_status = IORS_ERROR_DESIGNTR;
        return;
      case testing::PortFault::Timeout:
        srb->SrbStatus = SRB_STATUS_TIMEOUT;
        ior.IOR_status = IORS_ERROR_DESIGNTR;
        return;
      case testing::PortFault::Overrun:
        overrun = true;  // the command runs; the adapter reports more data offered than asked
        break;
      case testing::PortFault::None:
        break;
    }
  }
  uint8_t dir = (srb->SrbFlags & SRB_FLAGS_DATA_IN) ? ostrel::mmc::kDirIn : (srb->SrbFlags & SRB_FLAGS_DATA_OUT) ? ostrel::mmc::kDirOut
                                                                                                       : ostrel::mmc::kDirNone;
  ostrel::mmc::ScsiResult r = Run(dcb, srb->Cdb, srb->CdbLength, dir, srb->DataBuffer, srb->DataTransferLength);
  if (r.AspiStatus == SS_COMP) {
    srb->SrbStatus = overrun ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
    ior.IOR_status = IORS_SUCCESS;
    return;
  }
  if (r.AspiStatus == SS_ERR) {
    // A drive error reports check condition and copies at most 18 sense bytes, limited by the
    // caller's buffer: a 14-byte buffer gets 14.
    srb->ScsiStatus = 2;  // check condition
    srb->SrbStatus = SRB_STATUS_ERROR;
    if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength != 0) {
      std::memcpy(srb->SenseInfoBuffer, r.Sense, srb->SenseInfoBufferLength < 18 ? srb->SenseInfoBufferLength : 18);
      srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    }
  } else {
    srb->SrbStatus = SRB_STATUS_ERROR;
  }
  ior.IOR_status = IORS_ERROR_DESIGNTR;
}

// The CDB length is rounded up from the byte count: 6 bytes send a 6-byte CDB, 7 to 10 a 10-byte
// one, more a 12-byte one. Sense keys 2 and 7 (low nibble of sense byte 2) map to not ready and
// write protect.
uint16_t SimpleCommand(DCB* dcb, std::initializer_list<uint8_t> cdbBytes) {
  uint8_t cdb[12] = {};
  size_t i = 0;
  for (uint8_t b : cdbBytes) cdb[i++] = b;
  ostrel::mmc::ScsiResult r = Run(dcb, cdb, static_cast<uint8_t>(i <= 6 ? 6 : i <= 10 ? 10 : 12), ostrel::mmc::kDirNone, nullptr, 0);
  if (r.AspiStatus == SS_COMP) return IORS_SUCCESS;
  if (r.AspiStatus == SS_ERR && (r.Sense[2] & 0x0F) == 2) return IORS_NOT_READY;
  if (r.AspiStatus == SS_ERR && (r.Sense[2] & 0x0F) == 7) return IORS_WRITE_PROTECT;
  return IORS_ERROR_DESIGNTR;
}

// A media check asks the drive: ready (0), a medium changed since the last
// command (uncertain media), or no medium.
uint16_t MediaCheck(DCB* dcb) {
  // An all-zero 6-byte CDB; sense key 6 becomes uncertain media, 2 not ready.
  uint8_t cdb[6] = {};
  ostrel::mmc::ScsiResult r = Run(dcb, cdb, 6, ostrel::mmc::kDirNone, nullptr, 0);
  if (r.AspiStatus == SS_COMP) return IORS_SUCCESS;
  if (r.AspiStatus == SS_ERR && (r.Sense[2] & 0x0F) == 6) return IORS_UNCERTAIN_MEDIA;
  if (r.AspiStatus == SS_ERR && (r.Sense[2] & 0x0F) == 2) return IORS_NOT_READY;
  return IORS_ERROR_DESIGNTR;
}

// Whole 2048-byte blocks only: an IOR_xfer_count of 5000 gives 2 blocks and moves 4096 bytes. The
// 10-byte read or write CDB carries the LBA big-endian in bytes 2 to 5, so LBA 0x00012345 becomes
// 00 01 23 45, and the block count in bytes 7 and 8, which caps it at 0xFFFF.
uint16_t BlockTransfer(DCB* dcb, IOR& ior, bool write) {
  uint32_t lba = ior.IOR_start_addr[0];
  uint32_t blocks = ior.IOR_xfer_count / 2048;
  if (blocks == 0 || blocks > 0xFFFF || ior.IOR_buffer_ptr == nullptr || ior.IOR_num_sgds == 0)
    return IORS_INVALID_COMMAND;
  uint8_t cdb[10] = {uint8_t(write ? 0x2A : 0x28), 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                     uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks), 0};
  ostrel::mmc::ScsiResult r = Run(dcb, cdb, 10, write ? ostrel::mmc::kDirOut : ostrel::mmc::kDirIn, ior.IOR_buffer_ptr, blocks * 2048);
  if (r.AspiStatus == SS_COMP) return IORS_SUCCESS;
  if (r.AspiStatus == SS_ERR && (r.Sense[2] & 0x0F) == 7) return IORS_WRITE_PROTECT;
  return IORS_ERROR_DESIGNTR;
}

// The port driver: the last entry of every chain.
void PortDriver(IOP* iop) {
  IosState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.Lock);
  DCB* dcb = iop->IOP_physical_dcb;
  IOR& ior = iop->IOP_ior;
  if (ior.IOR_func != IOR_SCSI_PASS_THROUGH && ior.IOR_func != IOR_SCSI_REQUEST)
    s.PortLog.push_back({ior.IOR_func, {}, ior.IOR_flags});
  switch (ior.IOR_func) {
    case IOR_SCSI_PASS_THROUGH:
    case IOR_SCSI_REQUEST:
      ExecuteSrb(dcb, ior);
      break;
    case IOR_READ:
    case IOR_WRITE:
      ior.IOR_status = BlockTransfer(dcb, ior, ior.IOR_func == IOR_WRITE);
      break;
    case IOR_EJECT_MEDIA:
      ior.IOR_status = SimpleCommand(dcb, {0x1B, 0, 0, 0, 0x02, 0});
      break;
    case IOR_LOCK_MEDIA:
      ior.IOR_status = SimpleCommand(dcb, {0x1E, 0, 0, 0, 0x01, 0});
      break;
    case IOR_UNLOCK_MEDIA:
      ior.IOR_status = SimpleCommand(dcb, {0x1E, 0, 0, 0, 0x00, 0});
      break;
    case IOR_GEN_IOCTL:
      // No generic IOCTL reaches a drive of ours.
      ior.IOR_ioctl_return = 1;
      ior.IOR_status = IORS_INVALID_COMMAND;
      break;
    case IOR_MEDIA_CHECK_RESET:
      ior.IOR_status = MediaCheck(dcb);
      break;
    case IOR_FORMAT:
    case IOR_CLEAR_QUEUE:
    // These function numbers, like format and clear queue, report success without reaching the
    // drive.
    case 37:
    case 38:
    case 39:
    case 40:
      ior.IOR_status = IORS_SUCCESS;
      break;
    default:
      ior.IOR_status = IORS_INVALID_COMMAND;
  }
  Complete(iop);
}

// The allocation length goes big-endian into bytes 7 and 8; a unit attention is retried, up to
// four attempts in all, and any other failure ends at once.
bool ReadToc(DCB* dcb, uint8_t format, uint8_t* out, uint16_t length) {
  uint8_t cdb[10] = {0x43, 0, format, 0, 0, 0, 0, uint8_t(length >> 8), uint8_t(length), 0};
  for (int attempt = 0; attempt < 4; ++attempt) {
    ostrel::mmc::ScsiResult r = Run(dcb, cdb, 10, ostrel::mmc::kDirIn, out, length);
    if (r.AspiStatus == SS_COMP) return true;
    if (!(r.AspiStatus == SS_ERR && (r.Sense[2] & 0x0F) == 6)) return false;  // retry unit attentions only
  }
  return false;
}

// Calls the driver's asynchronous event routine directly on the caller's thread, tagged with the
// driver's load group.
void SendEvent(DRP* drp, uint16_t func, DCB* dcb) {
  AEP aep{};
  aep.AEP_func = func;
  aep.AEP_lgn = drp->DRP_LGN;
  aep.AEP_dcb = dcb;
  drp->DRP_aer(&aep);
}

}  // namespace

bool IOS_Get_Version() { return State().Present; }

void IOS_Register(DRP* drp) {
  IosState& s = State();
  std::vector<DCB*> devices;
  {
    std::lock_guard<std::recursive_mutex> g(s.Lock);
    drp->DRP_ilb = &TheIlb();
    drp->DRP_reg_result = s.RegistrationResult;
    // A refused driver still gets its ILB and result but is never added to Drivers.
    if (s.RegistrationResult != DRP_REMAIN_RESIDENT && s.RegistrationResult != DRP_MINIMIZE) return;
    s.Drivers.push_back(drp);
    // The device list is copied and the events sent after the lock is released, so a handler that
    // configures or unconfigures devices cannot disturb the loop.
    devices = s.Devices;
  }
  // A driver loaded later hears of the devices that are already there.
  for (DCB* dcb : devices) SendEvent(drp, AEP_CONFIG_DCB, dcb);
}

void IOS_SendCommand(IOR* ior, DCB* dcb) {
  IOP* iop = ior->IOR_req_req_handle;
  StartAtTop(iop, dcb);
}

// Success-range statuses (below IORS_ERROR_DESIGNTR) map to 0; the three known errors get their
// own codes and every other error 31.
uint16_t IOSMapIORSToI21(uint16_t status) {
  if (status < IORS_ERROR_DESIGNTR) return 0;
  switch (status) {
    case IORS_WRITE_PROTECT:
      return 19;
    case IORS_NOT_READY:
      return 21;
    case IORS_INVALID_COMMAND:
      return 1;
    default:
      return 31;
  }
}

namespace ios {

// The DCB is its own physical DCB and starts with a chain of just the port driver. Media is read
// before the DCB is published, so drivers told of it by AEP_CONFIG_DCB already find its TOC filled
// in.
DCB* ConfigureDevice(char emulated, uint8_t driveNumber, const DeviceOptions& options) {
  IosState& s = State();
  auto* dcb = new DCB{};
  dcb->DCB_physical_dcb = dcb;
  dcb->DCB_device_type = options.DeviceType;
  dcb->DCB_drive_lttr_equiv = driveNumber;
  dcb->DCB_device_flags2 = options.Atapi ? DCB_DEV2_ATAPI_DEVICE : 0;
  dcb->DCB_bus_type = options.BusType;
  dcb->DCB_max_xfer_len = options.MaxTransfer;
  dcb->DCB_apparent_blk_size = 2048;
  dcb->DCB_srb_ext_size = 32;
  dcb->DCB_cd_flags = 0x2000;
  dcb->DCB_byte_184 = 0x04;
  dcb->DCB_emulated_drive = emulated;
  auto* port = new CallDownEntry{nullptr, PortDriver, 0, 0xFFFFFFFF, 0};
  dcb->DCB_ptr_cd = port;
  auto* vrp = new VRP{};
  vrp->VRP_device = dcb;
  vrp->VRP_max_req_size = options.MaxTransfer;
  dcb->DCB_vrp_ptr = vrp;
  RefreshMedia(dcb);
  std::vector<DRP*> drivers;
  {
    std::lock_guard<std::recursive_mutex> g(s.Lock);
    s.Devices.push_back(dcb);
    drivers = s.Drivers;
  }
  for (DRP* drp : drivers) SendEvent(drp, AEP_CONFIG_DCB, dcb);
  return dcb;
}

void UnconfigureDevice(DCB* dcb) {
  IosState& s = State();
  std::vector<DRP*> drivers;
  {
    std::lock_guard<std::recursive_mutex> g(s.Lock);
    // Removed from the list before the events go out, so a driver registering meanwhile is not
    // told of it.
    std::erase(s.Devices, dcb);
    drivers = s.Drivers;
  }
  for (DRP* drp : drivers) SendEvent(drp, AEP_UNCONFIG_DCB, dcb);
  for (CallDownEntry* e = dcb->DCB_ptr_cd; e != nullptr;) {
    CallDownEntry* next = e->DCB_cd_next;
    // The last entry was made with new in ConfigureDevice; every other entry came from
    // InsertCallDown's heap block.
    if (next == nullptr) delete e;  // the port driver's entry
    else _HeapFree(e, 0);
    e = next;
  }
  delete dcb->DCB_vrp_ptr;
  delete dcb;
}

// The TOC is cleared up front and again on failure, so a failed read leaves zeros rather than part
// of an answer. The last session's start comes big-endian from bytes 8 to 11 of the format-1 reply
// and stays 0 when that read fails.
void RefreshMedia(DCB* dcb) {
  std::memset(&dcb->DCB_cd_toc_data, 0, sizeof dcb->DCB_cd_toc_data);
  dcb->DCB_cd_last_session = 0;
  if (!ReadToc(dcb, 0, reinterpret_cast<uint8_t*>(&dcb->DCB_cd_toc_data), sizeof dcb->DCB_cd_toc_data)) {
    std::memset(&dcb->DCB_cd_toc_data, 0, sizeof dcb->DCB_cd_toc_data);
    return;
  }
  uint8_t session[12] = {};
  if (ReadToc(dcb, 1, session, sizeof session))
    dcb->DCB_cd_last_session = uint32_t(session[8]) << 24 | uint32_t(session[9]) << 16 | uint32_t(session[10]) << 8 |
                               session[11];
}

// Builds a synchronous request through the service routine just as a driver would; the status is
// read once the send returns, which holds when the chain completes inline as the port driver does.
uint16_t SendSimpleRequest(DCB* dcb, uint16_t function) {
  ISP isp{};
  isp.ISP_func = ISP_CREATE_IOP;
  isp.ISP_IOP_size = uint32_t(sizeof(IOP));
  TheIlb().ILB_service_rtn(&isp);
  if (isp.ISP_result != 0) return IORS_ERROR_DESIGNTR;
  IOP* iop = isp.ISP_IOP_ptr;
  iop->IOP_ior.IOR_func = function;
  iop->IOP_ior.IOR_flags = IORF_SYNC_COMMAND;
  iop->IOP_ior.IOR_vol_designtr = dcb->DCB_drive_lttr_equiv;
  IOS_SendCommand(&iop->IOP_ior, dcb);
  uint16_t status = iop->IOP_ior.IOR_status;
  ISP dealloc{};
  dealloc.ISP_func = ISP_DEALLOC_MEM;
  dealloc.ISP_mem_ptr = iop;
  TheIlb().ILB_service_rtn(&dealloc);
  return status;
}

}  // namespace ios

namespace testing {

// Configured devices and live IOPs are left in place.
void ResetIos() {
  IosState& s = State();
  std::lock_guard<std::recursive_mutex> g(s.Lock);
  s.Present = true;
  s.RegistrationResult = DRP_REMAIN_RESIDENT;
  s.Drivers.clear();
  s.Fault = PortFault::None;
  s.FaultCount = 0;
  s.CreateIopSuccessesLeft = -1;
  s.IopPlacement = -1;
  s.ServiceCalls.clear();
  s.PortLog.clear();
}
void SetIosPresent(bool present) { State().Present = present; }
void SetRegistrationResult(uint16_t result) { State().RegistrationResult = result; }
void InjectPortFault(PortFault fault, int count) {
  std::lock_guard<std::recursive_mutex> g(State().Lock);
  State().Fault = fault;
  State().FaultCount = count;
}
void FailCreateIopAfter(int successes) { State().CreateIopSuccessesLeft = successes; }
void PlaceIopsAt(int offset) { State().IopPlacement = offset; }
size_t IopsInUse() {
  std::lock_guard<std::recursive_mutex> g(State().Lock);
  return State().Iops.size();
}
std::vector<ServiceCall> DeviceServiceCalls() {
  std::lock_guard<std::recursive_mutex> g(State().Lock);
  return State().ServiceCalls;
}
std::vector<PortRecord> PortLog() {
  std::lock_guard<std::recursive_mutex> g(State().Lock);
  return State().PortLog;
}
void ClearPortLog() {
  std::lock_guard<std::recursive_mutex> g(State().Lock);
  State().PortLog.clear();
}

}  // namespace testing
}  // namespace vxd
