// The Windows 9x I/O supervisor, as far as the suite's virtual devices use
// it: driver registration with its packet and linkage block, the
// asynchronous events, device control blocks, call-down chains kept in
// load-group order, I/O packets with their call-down pointer and callback
// stack, SCSI request blocks, and at the bottom of every chain a port driver
// that executes the requests on an emulated MMC drive.
//
// Requests, whether sent by IOS_SendCommand or by a layer through its
// linkage block's internal-request entry, start at the top of the chain, so
// a layer sees its own requests in its call-down. The port driver completes
// every request before the send returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxd {

struct DCB;
struct IOP;
struct IOR;
struct ISP;
struct VRP;

// Device types.
constexpr uint8_t DCB_type_disk = 0;
constexpr uint8_t DCB_type_worm = 4;
constexpr uint8_t DCB_type_cdrom = 5;
// DCB_device_flags2.
constexpr uint32_t DCB_DEV2_ATAPI_DEVICE = 0x02;

// IOR functions.
constexpr uint16_t IOR_READ = 0;
constexpr uint16_t IOR_WRITE = 1;
constexpr uint16_t IOR_MEDIA_CHECK_RESET = 6;
constexpr uint16_t IOR_EJECT_MEDIA = 8;
constexpr uint16_t IOR_LOCK_MEDIA = 9;
constexpr uint16_t IOR_UNLOCK_MEDIA = 10;
constexpr uint16_t IOR_GEN_IOCTL = 13;
constexpr uint16_t IOR_FORMAT = 14;
constexpr uint16_t IOR_SCSI_PASS_THROUGH = 15;
constexpr uint16_t IOR_CLEAR_QUEUE = 16;
constexpr uint16_t IOR_SCSI_REQUEST = 18;

// IOR status: below 16 success; 16 and above errors.
constexpr uint16_t IORS_SUCCESS = 0;
constexpr uint16_t IORS_ERROR_DESIGNTR = 16;  // the first error code
constexpr uint16_t IORS_CANCELED = 17;
constexpr uint16_t IORS_INVALID_COMMAND = 22;
constexpr uint16_t IORS_NOT_READY = 23;
constexpr uint16_t IORS_UNCERTAIN_MEDIA = 25;  // the medium may have changed
constexpr uint16_t IORS_WRITE_PROTECT = 31;

// IOR flags the port driver looks at.
constexpr uint32_t IORF_SYNC_COMMAND = 0x00000100;  // the sender waits; no completion callback
constexpr uint32_t IORF_DATA_IN = 0x00200000;
constexpr uint32_t IORF_DATA_OUT = 0x00400000;

// SCSI request block (miniport layout; pointers are of this machine).
constexpr uint8_t SRB_FUNCTION_EXECUTE_SCSI = 0;
constexpr uint8_t SRB_STATUS_PENDING = 0x00;
constexpr uint8_t SRB_STATUS_SUCCESS = 0x01;
constexpr uint8_t SRB_STATUS_ABORTED = 0x02;
constexpr uint8_t SRB_STATUS_ERROR = 0x04;
constexpr uint8_t SRB_STATUS_TIMEOUT = 0x09;
constexpr uint8_t SRB_STATUS_DATA_OVERRUN = 0x12;
constexpr uint8_t SRB_STATUS_QUEUE_FROZEN = 0x40;
constexpr uint8_t SRB_STATUS_AUTOSENSE_VALID = 0x80;
constexpr uint32_t SRB_FLAGS_DATA_IN = 0x40;
constexpr uint32_t SRB_FLAGS_DATA_OUT = 0x80;

struct SRB {
  uint16_t SrbLength;
  uint8_t SrbFunction;
  uint8_t SrbStatus;
  uint8_t ScsiStatus;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t QueueTag;
  uint8_t QueueAction;
  uint8_t CdbLength;
  uint8_t SenseInfoBufferLength;
  uint32_t SrbFlags;
  uint32_t DataTransferLength;
  uint32_t TimeOutValue;
  void* DataBuffer;
  void* SenseInfoBuffer;
  SRB* NextSrb;
  void* OriginalRequest;
  void* SrbExtension;
  uint32_t QueueSortKey;
  uint8_t Cdb[16];
};

struct IOR {
  IOR* IOR_next;
  uint16_t IOR_func;
  uint16_t IOR_status;
  uint32_t IOR_flags;
  void (*IOR_callback)(IOR* ior);
  uint32_t IOR_start_addr[2];
  uint32_t IOR_xfer_count;
  void* IOR_buffer_ptr;
  uintptr_t IOR_private_client;
  uintptr_t IOR_private_IOS;
  uintptr_t IOR_private_port;
  IOP* IOR_req_req_handle;    // the IOP the request lives in
  uint16_t IOR_num_sgds;      // set by the I/O-criteria routine for requests with data
  uint8_t IOR_vol_designtr;   // drive number
  SRB* IOR_srb;               // SCSI pass-through and SCSI requests
  // Generic IOCTL (IOR_GEN_IOCTL).
  uint8_t IOR_ioctl_drive;
  uint16_t IOR_ioctl_function;
  uintptr_t IOR_ioctl_control_param;
  void* IOR_ioctl_buffer_ptr;
  uint32_t IOR_ioctl_client_params;
  uint16_t IOR_ioctl_return;
};

struct IOP_callback_entry {
  void (*IOP_CB_address)(IOP* iop);
  uintptr_t IOP_CB_ref_data;
};

struct CallDownEntry {
  CallDownEntry* DCB_cd_next;
  void (*DCB_cd_io_address)(IOP* iop);
  uint32_t DCB_cd_flags;        // demand flags
  uint32_t DCB_cd_ddb;          // load group
  uint32_t DCB_cd_expan_len;    // request extension
};

constexpr int kIopCallbackDepth = 8;

struct IOP {
  DCB* IOP_physical_dcb;
  CallDownEntry* IOP_calldown_ptr;
  IOP_callback_entry* IOP_callback_ptr;  // one past the last pushed entry
  IOP_callback_entry IOP_callback_stack[kIopCallbackDepth];
  uint32_t IOP_timer;
  uint32_t IOP_timer_orig;
  uint32_t IOP_size;
  uint32_t IOP_delta_to_ior;
  IOR IOP_ior;
  // The creator's area (IOP_size - sizeof(IOP) bytes) follows.
  uint8_t* Area() { return reinterpret_cast<uint8_t*>(this + 1); }
  size_t AreaSize() const { return IOP_size - sizeof(IOP); }
};

inline void IOP_PushCallback(IOP* iop, void (*fn)(IOP*), uintptr_t ref) {
  *iop->IOP_callback_ptr++ = IOP_callback_entry{fn, ref};
}

// Table of contents as READ TOC format 0 returns it (4-byte header, 8-byte entries).
struct DCB_cd_toc {
  uint8_t Header[4];
  struct Entry {
    uint8_t Reserved;
    uint8_t AdrControl;
    uint8_t Track;
    uint8_t Reserved2;
    uint8_t Address[4];
  } Entries[100];
};

struct DCB {
  DCB* DCB_physical_dcb;
  uint32_t DCB_expansion_length;
  uint32_t DCB_dmd_flags;
  uint32_t DCB_device_flags;
  uint32_t DCB_device_flags2;
  uint8_t DCB_device_type;
  uint8_t DCB_drive_lttr_equiv;   // drive number, 0 = A:
  uint8_t DCB_bus_type;
  uint8_t DCB_bus_number;
  uint8_t DCB_target_id;
  uint8_t DCB_lun;
  uint32_t DCB_max_xfer_len;
  uint32_t DCB_apparent_blk_size;
  uint32_t DCB_srb_ext_size;
  VRP* DCB_vrp_ptr;
  uint8_t DCB_byte_184;           // bit 2: the IOS tracks the medium for the file system
  uint32_t DCB_cd_flags;          // the CD-ROM block's flag word (byte 1154); 0x2000: IOS media-change handling
  uint32_t DCB_cd_last_session;
  DCB_cd_toc DCB_cd_toc_data;
  CallDownEntry* DCB_ptr_cd;      // top of the call-down chain
  char DCB_emulated_drive;        // the emulated MMC drive behind the port driver
};

// Volume parameter block: one per drive letter, made with its DCB.
struct volfunc;
struct VRP {
  DCB* VRP_device;
  uint32_t VRP_demand_flags;
  uint32_t VRP_event_flags;
  uint16_t VRP_max_sgd;
  uint32_t VRP_max_req_size;
  void* VRP_fsd_hvol;         // the file system's volume handle
  const volfunc* VRP_fsd_entry;  // its volume function table
};

// Asynchronous events.
constexpr uint16_t AEP_INITIALIZE = 0;
constexpr uint16_t AEP_BOOT_COMPLETE = 2;
constexpr uint16_t AEP_CONFIG_DCB = 3;
constexpr uint16_t AEP_UNCONFIG_DCB = 4;
constexpr uint16_t AEP_1_SEC = 8;
constexpr uint16_t AEP_SUCCESS = 0;
constexpr uint16_t AEP_FAILURE = 0xFFFF;

struct AEP {
  uint16_t AEP_func;
  uint16_t AEP_result;   // 0 success; 0xFFFF (-1) failure
  uint32_t AEP_ddb;
  uint32_t AEP_lgn;      // load group of the driver
  DCB* AEP_dcb;
};

// I/O supervisor services (ISP).
constexpr uint16_t ISP_CREATE_IOP = 2;
constexpr uint16_t ISP_DEALLOC_MEM = 4;
constexpr uint16_t ISP_INSERT_CALLDOWN = 5;
constexpr uint16_t ISP_MEDIA_EJECTED = 13;  // recorded only
constexpr uint16_t ISP_MEDIA_MOUNTED = 14;  // recorded only

struct ISP {
  uint16_t ISP_func;
  uint16_t ISP_result;   // 0 success
  // ISP_CREATE_IOP
  uint32_t ISP_IOP_size;
  uint32_t ISP_delta_to_ior;
  uint32_t ISP_i_c_flags;
  IOP* ISP_IOP_ptr;
  // ISP_DEALLOC_MEM
  void* ISP_mem_ptr;
  // ISP_INSERT_CALLDOWN and the device services
  DCB* ISP_i_cd_dcb;
  void (*ISP_i_cd_req)(IOP*);
  uint32_t ISP_i_cd_ddb;
  uint32_t ISP_i_cd_expan_len;
  uint32_t ISP_i_cd_flags;
  uint32_t ISP_i_cd_lgn;
};

// Linkage block, filled in by IOS_Register.
struct ILB {
  void (*ILB_service_rtn)(ISP* isp);
  void (*ILB_dprintf_rtn)(const char* text);
  void (*ILB_internal_request)(IOP* iop, DCB* dcb);
  void (*ILB_io_criteria_rtn)(IOP* iop);
  void (*ILB_int_io_criteria_rtn)(IOP* iop);
};

// Driver registration packet.
constexpr uint16_t DRP_REMAIN_RESIDENT = 1;
constexpr uint16_t DRP_MINIMIZE = 2;
constexpr uint16_t DRP_ABORT = 3;

struct DRP {
  char DRP_eyecatch_str[8];
  uint32_t DRP_LGN;
  void (*DRP_aer)(AEP* aep);
  ILB* DRP_ilb;
  char DRP_ascii_name[16];
  uint8_t DRP_revision;
  uint32_t DRP_feature_code;
  uint16_t DRP_if_requirements;
  uint8_t DRP_bus_type;
  uint16_t DRP_reg_result;
  uintptr_t DRP_reference_data;
};

bool IOS_Get_Version();  // true: the IOS is present
void IOS_Register(DRP* drp);
// Sends a request from the top of its DCB's chain; the IOR lives in an IOP
// made by ISP_CREATE_IOP.
void IOS_SendCommand(IOR* ior, DCB* dcb);
// The DOS error an IOS status stands for.
uint16_t IOSMapIORSToI21(uint16_t status);

// The host's side: devices appear and go, media change.
namespace ios {
struct DeviceOptions {
  uint8_t DeviceType = DCB_type_cdrom;
  bool Atapi = true;
  uint32_t MaxTransfer = 64 * 1024;
  uint8_t BusType = 0;
};
// Configures a device for emulated drive `emulated` as drive number
// `driveNumber` (its TOC read from the disc) and tells the registered
// drivers (AEP_CONFIG_DCB).
DCB* ConfigureDevice(char emulated, uint8_t driveNumber, const DeviceOptions& options);
void UnconfigureDevice(DCB* dcb);
// Re-reads the TOC and the last session after a medium change.
void RefreshMedia(DCB* dcb);
// Sends one IOR of `function` from outside (a shell eject, a format, the
// media check IOS makes when a medium may have arrived: TEST UNIT READY on
// the drive) and returns its status.
uint16_t SendSimpleRequest(DCB* dcb, uint16_t function);
}  // namespace ios

namespace testing {
void ResetIos();  // forgets drivers and devices
void SetIosPresent(bool present);
void SetRegistrationResult(uint16_t result);  // default DRP_REMAIN_RESIDENT
// The port driver's injected answers for the next `count` SCSI requests.
enum class PortFault { None, FrozenQueue, Timeout, Overrun };
void InjectPortFault(PortFault fault, int count);
// After `successes` more, ISP_CREATE_IOP fails (-1 never).
void FailCreateIopAfter(int successes);
// ISP_CREATE_IOP places new IOPs `offset` bytes past a page start (-1: anywhere).
void PlaceIopsAt(int offset);
size_t IopsInUse();
struct ServiceCall {
  uint16_t Function;
  DCB* Dcb;
};
std::vector<ServiceCall> DeviceServiceCalls();  // ISP 13 and 14 as they came
// What the port driver executed: the CDBs of SCSI requests and the IOR functions.
struct PortRecord {
  uint16_t Function;
  std::vector<uint8_t> Cdb;
  uint32_t Flags;
};
std::vector<PortRecord> PortLog();
void ClearPortLog();
}  // namespace testing

}  // namespace vxd
