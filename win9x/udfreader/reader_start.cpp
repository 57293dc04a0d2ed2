// TELVORAX start: the device descriptor block, dynamic initialisation, the
// IOS registration with its asynchronous events and the call-down that sees
// eject and media requests for drives with a mounted volume.
#include <cstring>

#include "reader.h"
#include "telvorax.h"

namespace telvorax {

// Brings the driver up on dynamic init: version checks, then the shared volume list and mutex in
// g_Reader, then registration of ReaderDrp with the IOS and of ReaderMount with IFSMgr. The IOS
// then calls ReaderAsyncEvent, which records CD-ROM and WORM devices by drive letter and puts
// ReaderCallDown into their call-down chains. ReaderCallDown handles requests for drives that have
// a volume in the list. Notices to the IOS are deferred to application time through
// ScheduleDeviceService.
ReaderGlobals g_Reader;

namespace {

void ReaderNoApi() {}

uint32_t ReaderControlDispatch(uint32_t message) {
  if (message == Sys_Dynamic_Device_Init) return uint32_t(ReaderDynamicInit());
  return 1;  // nothing to do; there is no unload
}

// Kit glue: the dispatcher's result becomes the carry flag.
bool ReaderControlProc(uint32_t message) {
  uint32_t result = ReaderControlDispatch(message);
  // For every other message only the low bit counts: a result of 1, as from a successful dynamic
  // init or the default answer, gives false.
  if (message == 0x22 || message == 0x23) return result != 0;
  return (result & 1) == 0;
}

void ReaderFreeGlobals() {
  // Accepts either pointer null and clears both, so ReaderInitGlobals can undo a half-made pair.
  if (g_Reader.Volumes != nullptr) List_Destroy(g_Reader.Volumes);
  if (g_Reader.Mutex != nullptr) _DestroyMutex(g_Reader.Mutex);
  g_Reader.Volumes = nullptr;
  g_Reader.Mutex = nullptr;
}

bool ReaderInitGlobals() {
  g_Reader.Windows98 = Get_VMM_Version() > 0x409;
  // Nodes are whole UdfVolume objects, which ReaderCallDown casts to directly.
  g_Reader.Volumes = List_Create(LF_ALLOC_ERROR | LF_ASYNC, sizeof(UdfVolume));
  g_Reader.Mutex = _CreateMutex(0, 0);
  if (g_Reader.Volumes == nullptr || g_Reader.Mutex == nullptr) {
    ReaderFreeGlobals();
    return false;
  }
  return true;
}

void ReaderInsertCallDown(DCB* dcb, uint32_t loadGroup) {
  ISP isp{};
  isp.ISP_func = ISP_INSERT_CALLDOWN;
  isp.ISP_i_cd_dcb = dcb;
  isp.ISP_i_cd_req = ReaderCallDown;
  isp.ISP_i_cd_expan_len = 0;
  isp.ISP_i_cd_flags = dcb->DCB_dmd_flags;
  isp.ISP_i_cd_lgn = loadGroup;
  g_Reader.Ilb->ILB_service_rtn(&isp);
}

// Stepping the callback pointer back selects the newest callback, which then finishes the request.
void CompleteRequest(IOP* iop) {
  --iop->IOP_callback_ptr;
  iop->IOP_callback_ptr->IOP_CB_address(iop);
}

// Advances to the next entry before calling it, so ours is not called again for this request.
void PassDown(IOP* iop) {
  iop->IOP_calldown_ptr = iop->IOP_calldown_ptr->DCB_cd_next;
  iop->IOP_calldown_ptr->DCB_cd_io_address(iop);
}

struct DeviceService {
  uint16_t Function;
  DCB* Dcb;
};

void RunDeviceService(uintptr_t ref) {
  auto* s = reinterpret_cast<DeviceService*>(ref);
  ISP isp{};
  isp.ISP_func = s->Function;
  isp.ISP_i_cd_dcb = s->Dcb;
  g_Reader.Ilb->ILB_service_rtn(&isp);
  _HeapFree(s, 0);
}

}  // namespace

DRP ReaderDrp = {{'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}, 8, ReaderAsyncEvent, nullptr,
                 {'U', 'D', 'F', '_', 'R', 'E', 'A', 'D', 'E', 'R', '_', 'F', 'S', 'D', 0, 0},
                 1, 0x2000, 0, 0, 0, 0};

int ReaderDynamicInit() {
  if (IFSMgr_Get_Version() < 0x22 || !IOS_Get_Version()) return 0;
  // The globals exist before anything that can call us is registered.
  if (!ReaderInitGlobals()) return 0;
  IOS_Register(&ReaderDrp);
  // Any other result, DRP_ABORT for one, frees the globals and fails the load.
  if (ReaderDrp.DRP_reg_result != DRP_REMAIN_RESIDENT && ReaderDrp.DRP_reg_result != DRP_MINIMIZE) {
    ReaderFreeGlobals();
    return 0;
  }
  // The IOS registration cannot be undone: a refused mount registration
  // leaves the driver loaded with nothing to mount rather than unloaded
  // under the call-downs it inserted.
  if (IFSMgr_RegisterMount(ReaderMount, 0x22, 0) == -1) Out_Debug_String("TELVORAX: mount registration refused\n");
  return 1;
}

void ReaderAsyncEvent(AEP* aep) {
  aep->AEP_result = AEP_SUCCESS;
  // Taken on the first event, before the DCB events need it for ReaderInsertCallDown.
  if (g_Reader.Ilb == nullptr) g_Reader.Ilb = ReaderDrp.DRP_ilb;
  switch (aep->AEP_func) {
    case AEP_BOOT_COMPLETE:
    case AEP_1_SEC:
      return;
    case AEP_CONFIG_DCB: {
      DCB* dcb = aep->AEP_dcb;
      // In the test, drive 25 is recorded and 26 is neither recorded nor given a call-down.
      if ((dcb->DCB_device_type == DCB_type_cdrom || dcb->DCB_device_type == DCB_type_worm) &&
          dcb->DCB_drive_lttr_equiv < kMaxDrives) {
        g_Reader.Devices[dcb->DCB_drive_lttr_equiv] = dcb;
        ReaderInsertCallDown(dcb, aep->AEP_lgn);
      }
      return;
    }
    case AEP_UNCONFIG_DCB: {
      DCB* dcb = aep->AEP_dcb;
      // Only the slot is cleared; the inserted call-down stays in the chain.
      if ((dcb->DCB_device_type == DCB_type_cdrom || dcb->DCB_device_type == DCB_type_worm) &&
          dcb->DCB_drive_lttr_equiv < kMaxDrives)
        g_Reader.Devices[dcb->DCB_drive_lttr_equiv] = nullptr;
      return;
    }
    default:
      aep->AEP_result = AEP_FAILURE;
  }
}

void ScheduleDeviceService(uint16_t function, DCB* dcb) {
  auto* s = static_cast<DeviceService*>(_HeapAllocate(sizeof(DeviceService), HEAPZEROINIT));
  if (s == nullptr) return;
  *s = DeviceService{function, dcb};
  _SHELL_CallAtAppyTime(RunDeviceService, reinterpret_cast<uintptr_t>(s), 0, 0);
}

// Runs with the global mutex held; marking the volume gone before sending the eject makes that
// command, on its way through ReaderCallDown, go down to the drive.
uint16_t EjectVolume(UdfVolume* volume) {
  DCB* dcb = volume->Dcb;
  if (dcb->DCB_device_type == DCB_type_cdrom)
    dcb->DCB_cd_flags = (dcb->DCB_cd_flags & ~0x2000u) | (volume->SavedDeviceFlag & 0x2000u);
  ScheduleDeviceService(ISP_DEVICE_ARRIVED, dcb);
  volume->Gone = true;
  dcb->DCB_byte_184 &= uint8_t(~0x04);
  IOP* iop = CreateIop(dcb, uint32_t(sizeof(IOP)));
  if (iop == nullptr) return IORS_ERROR_DESIGNTR;
  iop->IOP_ior.IOR_func = IOR_EJECT_MEDIA;
  iop->IOP_ior.IOR_flags = IORF_SYNC_COMMAND | 0x900;
  iop->IOP_ior.IOR_vol_designtr = dcb->DCB_drive_lttr_equiv;
  IOS_SendCommand(&iop->IOP_ior, dcb);  // passes our call-down: the volume is gone now
  uint16_t status = iop->IOP_ior.IOR_status;
  FreeIop(iop);
  return status;
}

void ReaderCallDown(IOP* iop) {
  IOR& ior = iop->IOP_ior;
  // Before the globals exist, or once they are freed, every request goes straight down.
  if (g_Reader.Volumes == nullptr || g_Reader.Mutex == nullptr) return PassDown(iop);
  // The volume is looked up and acted on under the global mutex, so a
  // disconnect cannot free it meanwhile.
  _EnterMutex(g_Reader.Mutex, 0);
  UdfVolume* volume = nullptr;
  for (void* n = List_Get_First(g_Reader.Volumes); n != nullptr; n = List_Get_Next(g_Reader.Volumes, n)) {
    auto* v = static_cast<UdfVolume*>(n);
    if (v->Drive == ior.IOR_vol_designtr) {
      volume = v;
      break;
    }
  }
  if (volume == nullptr) {
    _LeaveMutex(g_Reader.Mutex);
    return PassDown(iop);
  }
  // An eject of a live volume is answered with success whatever EjectVolume returns; an eject of a
  // gone volume goes down like other requests.
  switch (ior.IOR_func) {
    case IOR_EJECT_MEDIA:
      if (!volume->Gone) {
        EjectVolume(volume);
        _LeaveMutex(g_Reader.Mutex);
        ior.IOR_status = IORS_SUCCESS;
        return CompleteRequest(iop);
      }
      break;
    case IOR_UNLOCK_MEDIA:
    case IOR_FORMAT:
    case 37:
    case 38:
    case 39:
    case 40:
      _LeaveMutex(g_Reader.Mutex);
      ior.IOR_status = IORS_CANCELED;
      return CompleteRequest(iop);
    default:
      break;
  }
  _LeaveMutex(g_Reader.Mutex);
  PassDown(iop);
}

}  // namespace telvorax

// Both API entries are the do-nothing ReaderNoApi; the last field refers to ReaderDrp.
extern "C" const vxd::DDB The_DDB = {
    {'T', 'E', 'L', 'V', 'O', 'R', 'A', 'X'}, 0x0400, 0, 1, 0, 0, 0xA0010100, telvorax::ReaderControlProc,
    telvorax::ReaderNoApi, telvorax::ReaderNoApi, nullptr, 0, &telvorax::ReaderDrp};
