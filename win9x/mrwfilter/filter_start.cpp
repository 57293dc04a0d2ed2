// PELKOD start: the device descriptor block, Device_Init (registration with
// the I/O supervisor and the file-system API hook), the asynchronous events
// that put the filter into the call-down chain of SCSI CD-ROM devices, and
// the drive table the other units share.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pelkod.h"

namespace pelkod {

// One slot per drive number, indexed by DCB_drive_lttr_equiv. Slots are cleared at DeviceInit and
// when a device is unconfigured.
MrwDriveSlot MrwDriveTable[kDriveSlots];
HMUTEX MrwMutex;
uint8_t MrwSharedSense[18];
// The hook that was installed before FsWriteGuard. Null means the hook could not be installed.
ppIFSFileHookFunc MrwPreviousHook;

// OnAsyncEvent inserts call-downs through this packet's DRP_ilb service routine. DRP_aer is filled
// in DeviceInit before registration.
DRP MrwDrp = {{'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}, 0x4000, nullptr, nullptr,
              {'B', 'u', 'r', 'm', 'a', 's', 't', ' ', 'P', 'e', 'l', 'k', 'o', 'd', ' ', ' '},
              0, 0, 0, 0, 0, 0};

namespace {
constexpr uint8_t kBusScsi = 1;
// Added to the device's demand flags on the inserted call-down; the tests check for this bit.
constexpr uint32_t kCallDownDemand = 0x80000;
}  // namespace

// Lines longer than 255 characters are cut by vsnprintf.
void VsdPrint(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Out_Debug_String(line);
}

void ReportAssert(const char* unit, int line) { VsdPrint("ASSERT in file %s line %d\n", unit, line); }

// All three must hold: the disc is mapped, the drive has no MRW of its own, and it reads the
// method-2 form.
bool MappingActive(const MrwDriveSlot& slot) {
  return (slot.Flags & kDiscMapped) && !(slot.Flags & kDriveHasMrw) && (slot.Flags & kDriveReadsMethod2);
}

// Returns 1 on success and 0 when the file-system hook cannot be installed. Registration with the
// I/O supervisor has already happened by then.
int DeviceInit() {
  for (auto& slot : MrwDriveTable) slot = MrwDriveSlot{};
  VsdPrint("PELKOD:Before DeviceInit\n");
  // Made here rather than at the first request: two first requests on two
  // threads would otherwise each make one.
  if (MrwMutex == nullptr) MrwMutex = _CreateMutex(0, 1);
  MrwDrp.DRP_aer = OnAsyncEvent;
  IOS_Register(&MrwDrp);
  MrwPreviousHook = IFSMgr_InstallFileSystemApiHook(FsWriteGuard);
  if (MrwPreviousHook == nullptr) return 0;
  VsdPrint("PELKOD:After DeviceInit\n");
  return 1;
}

bool MrwControlProc(uint32_t message) {
  // Any other message returns false, meaning success.
  if (message == Device_Init) return DeviceInit() == 0;  // carry set: failure
  return false;
}

void OnAsyncEvent(AEP* aep) {
  switch (aep->AEP_func) {
    case AEP_BOOT_COMPLETE:
      VsdPrint("PELKOD:AEP_BOOT_COMPLETE\n");
      aep->AEP_result = AEP_SUCCESS;
      return;
    case AEP_CONFIG_DCB: {
      VsdPrint("PELKOD:AEP_CONFIG_DCB\n");
      DCB* dcb = aep->AEP_dcb;
      // Only bus type 1 CD-ROM devices get the call-down; every other device is still answered
      // with success.
      if (dcb->DCB_bus_type == kBusScsi && dcb->DCB_device_type == DCB_type_cdrom) {
        ISP isp{};
        isp.ISP_func = ISP_INSERT_CALLDOWN;
        isp.ISP_i_cd_dcb = dcb;
        isp.ISP_i_cd_req = OnIORequest;
        isp.ISP_i_cd_ddb = aep->AEP_ddb;
        isp.ISP_i_cd_expan_len = 0;
        isp.ISP_i_cd_flags = dcb->DCB_dmd_flags | kCallDownDemand;
        isp.ISP_i_cd_lgn = aep->AEP_lgn;
        MrwDrp.DRP_ilb->ILB_service_rtn(&isp);
      }
      aep->AEP_result = AEP_SUCCESS;
      return;
    }
    case AEP_UNCONFIG_DCB: {
      VsdPrint("PELKOD:AEP_UNCONFIG_DCB\n");
      // A drive number outside the table touches no slot but still succeeds.
      uint8_t drive = aep->AEP_dcb->DCB_drive_lttr_equiv;
      if (drive < kDriveSlots) {
        MrwDriveSlot& slot = MrwDriveTable[drive];
        slot.Dcb = nullptr;
        slot.Flags = 0;
        // The entries are freed before the pointer is cleared, so the slot holds no dangling
        // table.
        MrwFreeDtEntries(slot.Table);
        slot.Table = nullptr;
      }
      aep->AEP_result = AEP_SUCCESS;
      return;
    }
    // Every other event, including initialization ones, fails and is traced with its number in
    // hex.
    default:
      VsdPrint("PELKOD:AEP_FAILURE(AEP_func=0x%x)\n", aep->AEP_func);
      aep->AEP_result = AEP_FAILURE;
  }
}

}  // namespace pelkod

extern "C" const vxd::DDB PELKOD_DDB = {{'P', 'E', 'L', 'K', 'O', 'D', ' ', ' '},
                                        0x045A,
                                        0,
                                        1,
                                        0,
                                        0,
                                        0xA0010200,
                                        pelkod::MrwControlProc,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        0,
                                        &pelkod::MrwDrp};
