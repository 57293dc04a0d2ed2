// I/O manager: driver, device and file objects, volume parameter blocks, IRPs
// with stack locations, completion, MDLs, work items, hard errors and verify.
#pragma once

#include "nt/ex.h"

// These tagged names are declared ahead so that the typedefs, callback signatures and records
// below can point at each other before any of them is defined.
struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _FILE_OBJECT;
struct _IRP;
struct _VPB;
struct _MDL;
typedef _DRIVER_OBJECT DRIVER_OBJECT;
typedef _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef _DEVICE_OBJECT DEVICE_OBJECT;
typedef _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef _FILE_OBJECT FILE_OBJECT;
typedef _FILE_OBJECT* PFILE_OBJECT;
typedef _IRP IRP;
typedef _IRP* PIRP;
typedef _VPB VPB;
typedef _VPB* PVPB;
typedef _MDL MDL;
typedef _MDL* PMDL;

// ---- Object and device types --------------------------------------------------
#define IO_TYPE_DRIVER 4
// These values go in the Type field at the start of each object, so a pointer can be checked
// against the kind of object it is meant to be.
#define IO_TYPE_DEVICE 3
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6
#define IO_TYPE_VPB 10

// Each storage type has its own file-system type: a file system creates its devices with the
// *_FILE_SYSTEM type that matches the media it mounts.
#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_CD_ROM_FILE_SYSTEM 0x00000003
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008
#define FILE_DEVICE_FILE_SYSTEM 0x00000009

// These are bits of DEVICE_OBJECT.Characteristics, the same value FILE_FS_DEVICE_INFORMATION
// reports back.
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_DEVICE_SECURE_OPEN 0x00000100

// These are bits of DEVICE_OBJECT.Flags. DO_BUFFERED_IO and DO_DIRECT_IO decide whether the
// services pass a read, write or directory buffer as a system buffer, a locked MDL, or the
// caller's own address.
#define DO_VERIFY_VOLUME 0x00000002
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800

// These are bits of VPB.Flags; VPB_MOUNTED marks a VPB whose DeviceObject holds a mounted volume.
#define VPB_MOUNTED 0x0001
#define VPB_LOCKED 0x0002
#define VPB_PERSISTENT 0x0004
#define VPB_REMOVE_PENDING 0x0008
#define VPB_RAW_MOUNT 0x0010
// This is 64 bytes, so the VPB's VolumeLabel array holds at most 32 WCHARs, and VolumeLabelLength
// never exceeds 64.
#define MAXIMUM_VOLUME_LABEL_LENGTH (32 * sizeof(WCHAR))

// ---- Major and minor functions --------------------------------------------------
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// This equals IRP_MJ_PNP, the highest code. MajorFunction therefore has 0x1b + 1 = 28 slots,
// indexed directly by the major code.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// A minor code means something only together with its major, and the same number is reused. For
// example, 0x01 is IRP_MN_DPC for read and write, QUERY_DIRECTORY for directory control,
// MOUNT_VOLUME for file system control, LOCK for lock control and QUERY_REMOVE_DEVICE for PnP. The
// read/write minors are bits: IRP_MN_COMPLETE_MDL is 4|2 = 6.
#define IRP_MN_NORMAL 0x00
#define IRP_MN_DPC 0x01
#define IRP_MN_MDL 0x02
#define IRP_MN_COMPLETE 0x04
#define IRP_MN_COMPRESSED 0x08
#define IRP_MN_MDL_DPC (IRP_MN_MDL | IRP_MN_DPC)
#define IRP_MN_COMPLETE_MDL (IRP_MN_COMPLETE | IRP_MN_MDL)
#define IRP_MN_COMPLETE_MDL_DPC (IRP_MN_COMPLETE_MDL | IRP_MN_DPC)
#define IRP_MN_QUERY_DIRECTORY 0x01
#define IRP_MN_NOTIFY_CHANGE_DIRECTORY 0x02
#define IRP_MN_USER_FS_REQUEST 0x00
#define IRP_MN_MOUNT_VOLUME 0x01
#define IRP_MN_VERIFY_VOLUME 0x02
#define IRP_MN_LOAD_FILE_SYSTEM 0x03
#define IRP_MN_KERNEL_CALL 0x04
#define IRP_MN_LOCK 0x01
#define IRP_MN_UNLOCK_SINGLE 0x02
#define IRP_MN_UNLOCK_ALL 0x03
#define IRP_MN_UNLOCK_ALL_BY_KEY 0x04
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_SURPRISE_REMOVAL 0x17

// ---- IRP and stack-location flags ----------------------------------------------------
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400
#define IRP_DEFER_IO_COMPLETION 0x00000800

// SL_PENDING_RETURNED and the SL_INVOKE_* bits belong to a stack location's Control. The others
// belong to its Flags and depend on the major: 0x01 is SL_FORCE_ACCESS_CHECK on a create,
// SL_KEY_SPECIFIED on read and write, SL_FAIL_IMMEDIATELY on a lock, SL_RESTART_SCAN on a query
// and SL_WATCH_TREE on a notify.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80
#define SL_FORCE_ACCESS_CHECK 0x01
#define SL_OPEN_PAGING_FILE 0x02
#define SL_OPEN_TARGET_DIRECTORY 0x04
#define SL_CASE_SENSITIVE 0x80
#define SL_KEY_SPECIFIED 0x01
#define SL_OVERRIDE_VERIFY_VOLUME 0x02
#define SL_WRITE_THROUGH 0x04
#define SL_FT_SEQUENTIAL_WRITE 0x08
#define SL_FAIL_IMMEDIATELY 0x01
#define SL_EXCLUSIVE_LOCK 0x02
#define SL_RESTART_SCAN 0x01
#define SL_RETURN_SINGLE_ENTRY 0x02
#define SL_INDEX_SPECIFIED 0x04
#define SL_WATCH_TREE 0x01
#define SL_ALLOW_RAW_MOUNT 0x01

// Information of a create answered with STATUS_REPARSE: the name is parsed
// again (IO_REMOUNT: on whatever volume the device now holds).
#define IO_REPARSE 0x0
#define IO_REMOUNT 0x1

// These are bits of FILE_OBJECT.Flags. A successful IoHarnessOpen sets FO_HANDLE_CREATED.
// FO_SYNCHRONOUS_IO makes the services run one request at a time with CurrentByteOffset as the
// default offset. FO_WRITE_THROUGH makes writes carry SL_WRITE_THROUGH.
#define FO_FILE_OPEN 0x00000001
#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_ALERTABLE_IO 0x00000004
#define FO_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FO_WRITE_THROUGH 0x00000010
#define FO_SEQUENTIAL_ONLY 0x00000020
#define FO_CACHE_SUPPORTED 0x00000040
#define FO_STREAM_FILE 0x00000100
#define FO_FILE_MODIFIED 0x00001000
#define FO_FILE_SIZE_CHANGED 0x00002000
#define FO_CLEANUP_COMPLETE 0x00004000
#define FO_TEMPORARY_FILE 0x00008000
#define FO_DELETE_ON_CLOSE 0x00010000
#define FO_OPENED_CASE_SENSITIVE 0x00020000
#define FO_HANDLE_CREATED 0x00040000
#define FO_FILE_FAST_IO_READ 0x00080000
#define FO_RANDOM_ACCESS 0x00100000
#define FO_VOLUME_OPEN 0x00400000
#define FO_REMOTE_ORIGIN 0x01000000

// These are bits of FileAttributes in the basic, network-open and directory records, combined with
// OR.
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100

// These are the priorityBoost argument passed to IoCompleteRequest.
#define IO_NO_INCREMENT 0
#define IO_CD_ROM_INCREMENT 1
#define IO_DISK_INCREMENT 1

// Small values a file system stores as the thread's top-level IRP.
#define FSRTL_FSP_TOP_LEVEL_IRP reinterpret_cast<PIRP>(0x01)
#define FSRTL_CACHE_TOP_LEVEL_IRP reinterpret_cast<PIRP>(0x02)
#define FSRTL_MOD_WRITE_TOP_LEVEL_IRP reinterpret_cast<PIRP>(0x03)
#define FSRTL_FAST_IO_TOP_LEVEL_IRP reinterpret_cast<PIRP>(0x04)
#define FSRTL_NETWORK1_TOP_LEVEL_IRP reinterpret_cast<PIRP>(0x05)
#define FSRTL_NETWORK2_TOP_LEVEL_IRP reinterpret_cast<PIRP>(0x06)
// Every value from 1 up to this one is a marker, not an IRP address. A top-level value at or below
// FSRTL_MAX_TOP_LEVEL_IRP_FLAG must not be dereferenced as an IRP.
#define FSRTL_MAX_TOP_LEVEL_IRP_FLAG reinterpret_cast<PIRP>(0xFFFF)

// ---- Records -------------------------------------------------------------------------
typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT device, PIRP irp);
// IoLoadDriver calls this once per driver, on a system thread, after every MajorFunction slot has
// been set to reject.
typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
typedef void (*PDRIVER_UNLOAD)(PDRIVER_OBJECT driver);
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT device, PIRP irp, PVOID context);
typedef void (*PDRIVER_CANCEL)(PDEVICE_OBJECT device, PIRP irp);

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};
typedef FILE_BASIC_INFORMATION* PFILE_BASIC_INFORMATION;
struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
typedef FILE_STANDARD_INFORMATION* PFILE_STANDARD_INFORMATION;
struct FILE_NETWORK_OPEN_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG FileAttributes;
};
typedef FILE_NETWORK_OPEN_INFORMATION* PFILE_NETWORK_OPEN_INFORMATION;

// For each fast I/O routine, TRUE means the routine handled the call and the status block holds
// the result. FALSE means it did not, and the caller builds and sends an IRP for the same
// operation instead.
typedef BOOLEAN (*PFAST_IO_CHECK_IF_POSSIBLE)(PFILE_OBJECT, PLARGE_INTEGER offset, ULONG length, BOOLEAN wait,
                                              ULONG lockKey, BOOLEAN checkForReadOperation, PIO_STATUS_BLOCK,
                                              PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_READ_WRITE)(PFILE_OBJECT, PLARGE_INTEGER offset, ULONG length, BOOLEAN wait,
                                       ULONG lockKey, PVOID buffer, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_QUERY_BASIC_INFO)(PFILE_OBJECT, BOOLEAN wait, PFILE_BASIC_INFORMATION, PIO_STATUS_BLOCK,
                                             PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_QUERY_STANDARD_INFO)(PFILE_OBJECT, BOOLEAN wait, PFILE_STANDARD_INFORMATION,
                                                PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_LOCK)(PFILE_OBJECT, PLARGE_INTEGER offset, PLARGE_INTEGER length, PEPROCESS, ULONG key,
                                 BOOLEAN failImmediately, BOOLEAN exclusive, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_UNLOCK_SINGLE)(PFILE_OBJECT, PLARGE_INTEGER offset, PLARGE_INTEGER length, PEPROCESS,
                                          ULONG key, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_UNLOCK_ALL)(PFILE_OBJECT, PEPROCESS, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_UNLOCK_ALL_BY_KEY)(PFILE_OBJECT, PVOID process, ULONG key, PIO_STATUS_BLOCK,
                                              PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_DEVICE_CONTROL)(PFILE_OBJECT, BOOLEAN wait, PVOID in, ULONG inLength, PVOID out,
                                           ULONG outLength, ULONG code, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef void (*PFAST_IO_ACQUIRE_FILE)(PFILE_OBJECT);
typedef void (*PFAST_IO_RELEASE_FILE)(PFILE_OBJECT);
typedef BOOLEAN (*PFAST_IO_PREPARE_MDL_WRITE)(PFILE_OBJECT, PLARGE_INTEGER offset, ULONG length, ULONG lockKey,
                                              PMDL* mdlChain, PIO_STATUS_BLOCK, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_MDL_WRITE_COMPLETE)(PFILE_OBJECT, PLARGE_INTEGER offset, PMDL mdlChain, PDEVICE_OBJECT);
typedef NTSTATUS (*PFAST_IO_ACQUIRE_FOR_MOD_WRITE)(PFILE_OBJECT, PLARGE_INTEGER endingOffset,
                                                   PERESOURCE* resourceToRelease, PDEVICE_OBJECT);
typedef NTSTATUS (*PFAST_IO_RELEASE_FOR_MOD_WRITE)(PFILE_OBJECT, PERESOURCE resourceToRelease, PDEVICE_OBJECT);
typedef BOOLEAN (*PFAST_IO_QUERY_NETWORK_OPEN_INFO)(PFILE_OBJECT, BOOLEAN wait, PFILE_NETWORK_OPEN_INFORMATION,
                                                    PIO_STATUS_BLOCK, PDEVICE_OBJECT);

// A NULL slot means the driver offers no fast path for that operation, so the harness sends the
// request as an IRP. The field order is fixed, because callers reach each routine through its
// named slot in this layout.
struct FAST_IO_DISPATCH {
  ULONG SizeOfFastIoDispatch;
  PFAST_IO_CHECK_IF_POSSIBLE FastIoCheckIfPossible;
  PFAST_IO_READ_WRITE FastIoRead;
  PFAST_IO_READ_WRITE FastIoWrite;
  PFAST_IO_QUERY_BASIC_INFO FastIoQueryBasicInfo;
  PFAST_IO_QUERY_STANDARD_INFO FastIoQueryStandardInfo;
  PFAST_IO_LOCK FastIoLock;
  PFAST_IO_UNLOCK_SINGLE FastIoUnlockSingle;
  PFAST_IO_UNLOCK_ALL FastIoUnlockAll;
  PFAST_IO_UNLOCK_ALL_BY_KEY FastIoUnlockAllByKey;
  PFAST_IO_DEVICE_CONTROL FastIoDeviceControl;
  PFAST_IO_ACQUIRE_FILE AcquireFileForNtCreateSection;
  PFAST_IO_RELEASE_FILE ReleaseFileForNtCreateSection;
  PVOID FastIoDetachDevice;
  PFAST_IO_QUERY_NETWORK_OPEN_INFO FastIoQueryNetworkOpenInfo;
  PFAST_IO_ACQUIRE_FOR_MOD_WRITE AcquireForModWrite;
  PVOID MdlRead;
  PVOID MdlReadComplete;
  PFAST_IO_PREPARE_MDL_WRITE PrepareMdlWrite;
  PFAST_IO_MDL_WRITE_COMPLETE MdlWriteComplete;
  PVOID FastIoReadCompressed;
  PVOID FastIoWriteCompressed;
  PVOID MdlReadCompleteCompressed;
  PVOID MdlWriteCompleteCompressed;
  PVOID FastIoQueryOpen;
  PFAST_IO_RELEASE_FOR_MOD_WRITE ReleaseForModWrite;
  PVOID AcquireForCcFlush;
  PVOID ReleaseForCcFlush;
};
typedef FAST_IO_DISPATCH* PFAST_IO_DISPATCH;

struct DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  PVOID AddDevice;
  UNICODE_STRING ServiceKeyName;
};

// IoLoadDriver fills every MajorFunction slot with a rejecting routine before the driver entry
// runs, so a driver only overwrites the codes it handles. DeviceObject heads the driver's devices,
// which are chained through each device's NextDevice.
struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // first of the driver's devices
  ULONG Flags;
  DRIVER_EXTENSION* DriverExtension;
  UNICODE_STRING DriverName;
  PFAST_IO_DISPATCH FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// The VPB pairs the storage device (RealDevice) with the volume device of the file system that
// mounted it (DeviceObject). IoHarnessTargetDevice sends a file object's requests to that volume
// device.
struct _VPB {
  CSHORT Type;
  CSHORT Size;
  USHORT Flags;
  USHORT VolumeLabelLength;  // bytes
  PDEVICE_OBJECT DeviceObject;  // the file system's volume device
  PDEVICE_OBJECT RealDevice;    // the storage device
  ULONG SerialNumber;
  ULONG ReferenceCount;
  WCHAR VolumeLabel[MAXIMUM_VOLUME_LABEL_LENGTH / sizeof(WCHAR)];
};

struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  // This counts object references. After IoDeleteDevice, DeletePending is set and the device lives
  // until this count drops to zero.
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  PDEVICE_OBJECT AttachedDevice;
  PIRP CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVPB Vpb;
  PVOID DeviceExtension;
  ULONG DeviceType;
  // This is the number of stack locations an IRP needs for this device and every driver below it.
  // CHAR matches the stackSize argument of IoAllocateIrp.
  CHAR StackSize;
  ULONG AlignmentRequirement;
  USHORT SectorSize;
  BOOLEAN DeletePending;  // IoDeleteDevice called; freed with the last reference
};

struct SECTION_OBJECT_POINTERS {
  PVOID DataSectionObject;
  PVOID SharedCacheMap;
  PVOID ImageSectionObject;
};
typedef SECTION_OBJECT_POINTERS* PSECTION_OBJECT_POINTERS;

// FsContext and FsContext2 belong to the file system that opened the file, and nothing else
// interprets them. DeviceObject stays the storage device even when requests go to the volume
// device through Vpb.
struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // the storage device the open went to
  PVPB Vpb;
  PVOID FsContext;
  PVOID FsContext2;
  PSECTION_OBJECT_POINTERS SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  PFILE_OBJECT RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  // After a target-directory open, this holds only the last component of the new name, while the
  // file object itself refers to the folder.
  UNICODE_STRING FileName;
  // For a synchronous file object, a request with no offset (IO_HARNESS_CURRENT_OFFSET) uses this
  // field, and the file system advances it.
  LARGE_INTEGER CurrentByteOffset;
  ULONG Waiters;
  ULONG Busy;
  KEVENT Lock;
  KEVENT Event;
  PEPROCESS OwnerProcess;  // the process that opened it
};

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_PARTIAL 0x0010
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080

// Next links the MDLs of a chain, such as the one PrepareMdlWrite returns. A buffer's address is
// StartVa plus ByteOffset: with StartVa 0x10000 and ByteOffset 0x123, MmGetMdlVirtualAddress gives
// 0x10123.
struct _MDL {
  PMDL Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PEPROCESS Process;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
};

// This is the operation passed to MmProbeAndLockPages. IoWriteAccess is for pages the device fills
// (a read), IoReadAccess for pages it only reads (a write), and IoModifyAccess for both.
enum LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess };
// These values are passed as the priority argument, a ULONG, of MmGetSystemAddressForMdlSafe.
enum MM_PAGE_PRIORITY { LowPagePriority, NormalPagePriority = 16, HighPagePriority = 32 };

struct _ACCESS_STATE;  // nt/security.h
struct IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  _ACCESS_STATE* AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
};
typedef IO_SECURITY_CONTEXT* PIO_SECURITY_CONTEXT;

// Which member of Parameters is valid depends on MajorFunction and, for some majors, on
// MinorFunction. An IRP carries one location per driver level.
struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      PIO_SECURITY_CONTEXT SecurityContext;
      // This packs two values: Options = (disposition << 24) | createOptions. The file system gets
      // the disposition back with Options >> 24 and the options with Options & 0x00FFFFFF.
      ULONG Options;  // disposition in the high 8 bits
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      PUNICODE_STRING FileName;
      ULONG FileInformationClass;
      ULONG FileIndex;
    } QueryDirectory;
    struct {
      ULONG Length;
      ULONG CompletionFilter;
    } NotifyDirectory;
    struct {
      ULONG Length;
      ULONG FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      ULONG FileInformationClass;
      // This is the target-directory file object of a rename whose new name has a path, and null
      // for a name in the same directory.
      PFILE_OBJECT FileObject;
      // Only one view of the union is meaningful, as chosen by FileInformationClass. __extension__
      // lets the anonymous inner struct compile without a GCC pedantic warning.
      union {
        __extension__ struct {
          BOOLEAN ReplaceIfExists;
          BOOLEAN AdvanceOnly;
        };
        ULONG ClusterCount;
        HANDLE DeleteHandle;
      };
    } SetFile;
    struct {
      ULONG Length;
      ULONG FsInformationClass;
    } QueryVolume;
    struct {
      ULONG Length;
      ULONG FsInformationClass;
    } SetVolume;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG FsControlCode;
      PVOID Type3InputBuffer;
    } FileSystemControl;
    struct {
      // The length is held by pointer, so it must stay valid until the request completes, which is
      // why IO_HARNESS_REQUEST keeps LockLength.
      PLARGE_INTEGER Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } LockControl;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PVPB Vpb;
      PDEVICE_OBJECT DeviceObject;
    } MountVolume;
    struct {
      PVPB Vpb;
      PDEVICE_OBJECT DeviceObject;
    } VerifyVolume;
    struct {
      PVOID Srb;
    } Scsi;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};
typedef IO_STACK_LOCATION* PIO_STACK_LOCATION;

struct _IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  // Only one use of this union is live at a time. In a buffered request (query and set
  // information, DO_BUFFERED_IO devices), SystemBuffer holds the copy that the services move to or
  // from the caller.
  union {
    PIRP MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  PDRIVER_CANCEL CancelRoutine;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  PVOID UserBuffer;
  struct {
    LARGE_INTEGER AllocationSize;  // of a create
  } Overlay;
  struct {
    struct {
      PVOID DriverContext[4];
      PETHREAD Thread;
      LIST_ENTRY ListEntry;
      // Locations are used from the highest address downwards: the next location is
      // CurrentStackLocation − 1, and CurrentLocation is changed in step with it.
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
  // Substitute bookkeeping.
  BOOLEAN Completed;
  BOOLEAN FreeOnCompletion;  // built by IoBuild*Request: freed by the I/O manager
  CHAR PriorityBoost;
};

// ---- Stack locations ---------------------------------------------------------------
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
inline void IoSetNextIrpStackLocation(PIRP irp) {
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
}
// This is the reverse of IoSetNextIrpStackLocation. Afterwards, IoGetNextIrpStackLocation returns
// what was the current location, so the parameters go down unchanged without a copy.
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
  irp->CurrentLocation++;
  irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp), next = IoGetNextIrpStackLocation(irp);
  // Everything before CompletionRoutine is copied: codes, flags, Parameters, DeviceObject and
  // FileObject. The completion routine and context stay behind, so the lower level does not
  // inherit this driver's routine. Control is cleared so the pending and invoke bits are not
  // carried down.
  std::memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}
// A dispatch routine that returns STATUS_PENDING must set this on its own location before
// returning.
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
// The routine is placed in the next location, so it runs when the driver below completes the
// request. Call this after IoCopyCurrentIrpStackLocationToNext, because the copy zeroes
// next->Control and would erase the SL_INVOKE bits set here.
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                                   BOOLEAN onError, BOOLEAN onCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (onError) next->Control |= SL_INVOKE_ON_ERROR;
  if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// ---- Devices, drivers and names ------------------------------------------------------
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, ULONG deviceType,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
void IoDeleteDevice(PDEVICE_OBJECT device);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName);
// The drive letter ("E:") a \DosDevices link gives the storage device
// `volumeDeviceObject`; the caller frees dosName->Buffer with ExFreePool.
NTSTATUS IoVolumeDeviceToDosName(PVOID volumeDeviceObject, PUNICODE_STRING dosName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName);
// A registered file system device is one of those IoMountVolume offers media to.
void IoRegisterFileSystem(PDEVICE_OBJECT device);
void IoUnregisterFileSystem(PDEVICE_OBJECT device);
// IoShutdownSystem sends IRP_MJ_SHUTDOWN to each device registered here.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device);
void IoUnregisterShutdownNotification(PDEVICE_OBJECT device);
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device);
// Object references on device and file objects.
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);

// ---- IRPs ------------------------------------------------------------------------------
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
void IoReuseIrp(PIRP irp, NTSTATUS status);
// Calls the dispatch routine of the next stack location's device.
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Runs the completion routines upwards (stopping at
// STATUS_MORE_PROCESSING_REQUIRED), then completes the request to its issuer.
// Completing a request twice is a bug check.
void IoCompleteRequest(PIRP irp, CHAR priorityBoost);
BOOLEAN IoIsOperationSynchronous(PIRP irp);
// Cancel: IoCancelIrp sets Cancel and calls the IRP's cancel routine, if any,
// with the cancel spin lock held; the routine releases it
// (IoReleaseCancelSpinLock(irp->CancelIrql)). Completing an IRP that still
// has a cancel routine is a bug check (CANCEL_STATE_IN_COMPLETED_IRP).
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// This returns the routine that was set before. A driver about to complete an IRP clears the
// routine first, because completing an IRP that still has one is a bug check.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
BOOLEAN IoCancelIrp(PIRP irp);
PIRP IoGetTopLevelIrp();
void IoSetTopLevelIrp(PIRP irp);
PETHREAD IoGetRequestorThread(PIRP irp);
// A synchronous request with an event and status block, freed on completion.
PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK iosb);
// Unlike the synchronous form, this takes no event: the result reaches the caller only through
// iosb.
PIRP IoBuildAsynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                   PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb);
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID in, ULONG inLength, PVOID out,
                                   ULONG outLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb);
PFILE_OBJECT IoCreateStreamFileObject(PFILE_OBJECT fileObject, PDEVICE_OBJECT device);

// ---- Hard errors and verify --------------------------------------------------------------
void IoSetHardErrorOrVerifyDevice(PIRP irp, PDEVICE_OBJECT device);
PDEVICE_OBJECT IoGetDeviceToVerify(PETHREAD thread);
void IoSetDeviceToVerify(PETHREAD thread, PDEVICE_OBJECT device);
// The popup for a failed request: recorded, then the request is completed
// with its status on a system thread (as after the user's answer).
void IoRaiseHardError(PIRP irp, PVPB vpb, PDEVICE_OBJECT realDevice);
BOOLEAN IoRaiseInformationalHardError(NTSTATUS status, PUNICODE_STRING string, PETHREAD thread);
// Sends IRP_MN_VERIFY_VOLUME to the file system that mounted the device's
// volume; on STATUS_WRONG_VOLUME the volume is offered for a new mount.
NTSTATUS IoVerifyVolume(PDEVICE_OBJECT device, BOOLEAN allowRawMount);

// IoRaiseHardError and IoRaiseInformationalHardError each add one entry here, and Informational
// tells the two apart. IoHardErrorLog returns the entries as a vector by value, so later errors do
// not change a list already taken.
struct HARD_ERROR_RECORD {
  NTSTATUS Status;
  PVPB Vpb;
  PDEVICE_OBJECT Device;
  bool Informational;
  std::u16string Text;
  PETHREAD Thread;
};
std::vector<HARD_ERROR_RECORD> IoHardErrorLog();
void IoClearHardErrorLog();

// ---- Work items -------------------------------------------------------------------------
struct IO_WORKITEM;
typedef IO_WORKITEM* PIO_WORKITEM;
typedef void (*PIO_WORKITEM_ROUTINE)(PDEVICE_OBJECT device, PVOID context);
// The item keeps the device it was allocated for, and IoQueueWorkItem references that device while
// the item is queued or running.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
void IoFreeWorkItem(PIO_WORKITEM item);
// The device is referenced while the item is queued or running.
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE type, PVOID context);

// ---- MDLs and user buffers ------------------------------------------------------------------
PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN chargeQuota, PIRP irp);
void IoFreeMdl(PMDL mdl);
// Locks the pages: a user buffer only from the process that owns it
// (STATUS_ACCESS_VIOLATION otherwise). The system address is then valid on
// any thread.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
// The address covers the same range the MDL was built for, not the system mapping; use
// MmGetSystemAddressForMdlSafe to reach the bytes from another thread.
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) { return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }

// User memory belongs to one process. Only a thread of that process can reach
// it directly: MmAccessUserBuffer stands for the processor's address
// translation and raises STATUS_ACCESS_VIOLATION for another process's
// buffer. System memory (pool, stacks) is reachable from every thread.
PVOID MmAllocateUserBuffer(PEPROCESS process, SIZE_T bytes);
// The harness's side of a program in another Linux process: `length` bytes
// the host already holds for it (a FUSE request's data) made memory of
// `process` at a user address of their own, reached as any user buffer,
// without a copy (no bytes: an empty buffer of its own). MmFreeUserBuffer
// ends the mapping and leaves the bytes to their holder.
PVOID MmHarnessMapUserBuffer(PEPROCESS process, PVOID bytes, SIZE_T length);
void MmFreeUserBuffer(PVOID buffer);
// This returns an address the calling thread can use, or raises STATUS_ACCESS_VIOLATION when the
// buffer belongs to another process. Any direct touch of user memory goes through it.
PVOID MmAccessUserBuffer(PVOID buffer, SIZE_T length);
// alignment is the required alignment of address in bytes.
void ProbeForRead(const void* address, SIZE_T length, ULONG alignment);
void ProbeForWrite(PVOID address, SIZE_T length, ULONG alignment);
