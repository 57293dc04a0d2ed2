// TELVORAX, the read-only UDF file system for Windows 9x: the records and
// routines its modules share. It shares nothing with the rest of the suite.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostrel/vxd/ifsmgr.h"
#include "ostrel/vxd/ios.h"
#include "ostrel/vxd/vmm.h"

namespace telvorax {

using namespace vxd;

// Results at the file-system interface: DOS error numbers and our own 600.
constexpr int ERR_INVALID_FUNCTION = 1;
constexpr int ERR_FILE_NOT_FOUND = 2;
constexpr int ERR_PATH_NOT_FOUND = 3;
constexpr int ERR_ACCESS_DENIED = 5;
constexpr int ERR_INVALID_HANDLE = 6;
constexpr int ERR_NO_MEMORY = 8;
constexpr int ERR_INVALID_ACCESS = 12;
constexpr int ERR_INVALID_DATA = 13;
constexpr int ERR_NO_MORE_FILES = 18;
constexpr int ERR_BAD_COMMAND = 22;
constexpr int ERR_READ_FAULT = 30;
constexpr int ERR_GEN_FAILURE = 31;
constexpr int ERR_HANDLE_EOF = 38;
constexpr int ERR_FILE_EXISTS = 80;
constexpr int ERR_ALREADY_MOUNTED_95 = 284;
constexpr int ERR_VOLUME_GONE = 600;  // medium ejected, or at mount: not a volume we read
constexpr int ERR_ALREADY_MOUNTED = 606;

constexpr uint32_t kSectorSize = 2048;
constexpr uint32_t kCacheBlockSectors = 32;
constexpr uint32_t kCacheBlockSize = kCacheBlockSectors * kSectorSize;
constexpr uint32_t kCacheBlocksWanted = 240;
constexpr uint32_t kMaxDrives = 26;
constexpr uint32_t kMaxClosedNodes = 120;
constexpr uint32_t kMaxDosSearches = 32;
constexpr uint32_t kMaxFidBytes = 297;
constexpr uint32_t kMaxSparingEntries = 249;
constexpr uint32_t kCacheVisitLimit = 10000;

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

struct CacheBlock;
struct SectorCache;
struct UdfNode;

struct UdfVolume {
  uint32_t Drive;
  DCB* Dcb;
  VRP* Vrp;
  uint32_t SectorSize;
  uint32_t LastTrack;
  uint32_t Capacity;           // first sector of the lead-out
  uint32_t LastSessionStart;
  volatile uint32_t Busy;      // a command is in flight
  uint32_t Serial;
  bool Gone;
  bool OnList;
  uint32_t SavedDeviceFlag;
  uint16_t Label[13];
  uint32_t LabelLength;
  uint32_t PartitionStart;
  uint32_t PartitionLength;    // blocks; every extent must lie inside
  uint32_t FileSetLocation;
  uint32_t RootLocation;
  uint32_t PdLocation;
  UdfNode* OpenFirst;
  UdfNode* OpenLast;
  UdfNode* ClosedFirst;
  uint32_t ClosedCount;
  uint32_t SparingLocation;
  uint32_t SparingSize;
  uint32_t SparingPacket;      // packet length of the sparable map
  const uint8_t* SparingSector;
  CacheBlock* SparingBlock;
  HMUTEX Mutex;
  HLIST SearchList;
  HLIST OpenFiles;
  uint32_t NextSearchKey;
  uint8_t VolumeSetId[128];
};

// Globals (reader_start.cpp).
struct ReaderGlobals {
  SectorCache* Cache;
  bool Windows98;
  HLIST Volumes;
  HMUTEX Mutex;
  DCB* Devices[kMaxDrives];
  ILB* Ilb;
};
extern ReaderGlobals g_Reader;
extern DRP ReaderDrp;
extern const volfunc UdfVolFunc;
extern const hndlmisc UdfFileMisc;
extern const hndlmisc UdfFindMisc;

// Start and call-down (reader_start.cpp).
int ReaderDynamicInit();
void ReaderAsyncEvent(AEP* aep);
void ReaderCallDown(IOP* iop);
// The eject the call-down and the eject IOCTL share: the volume is marked
// gone and the drive told to eject; returns the eject's IOS status.
uint16_t EjectVolume(UdfVolume* volume);
// Runs the routine on an IOS service at application time.
void ScheduleDeviceService(uint16_t function, DCB* dcb);

// SCSI requests (scsi_requests.cpp).
int SendScsiCommand(const uint8_t* cdb, uint8_t cdbLength, int direction, void* data, uint32_t bytes, UdfVolume* volume,
                    uint8_t* status, uint8_t* sense, bool wait, DCB* dcb);
int WaitedCommand(UdfVolume* volume, const uint8_t* cdb, uint8_t length, int direction, void* data, uint32_t bytes,
                  uint8_t* sense = nullptr);
int Read10(UdfVolume* volume, uint32_t start, uint32_t count, void* buffer, uint32_t* failing);
int PreventAllowMediumRemoval(UdfVolume* volume, uint8_t value);
uint32_t SectorsPerCommand(const DCB* dcb);
int SenseCode(const uint8_t* sense);
IOP* CreateIop(DCB* dcb, uint32_t size);
void FreeIop(IOP* iop);
int DriveIoctl16(ioreq* ir);  // drive_ioctl.cpp

// Sector cache (sector_cache.cpp).
SectorCache* BuildCache(uint32_t blocks, uint32_t blockSize);
void FreeCache(SectorCache* cache);
constexpr int LOOKUP_ASSIGN = 1, LOOKUP_HOLD = 2, LOOKUP_MRU = 4;
CacheBlock* CacheLookUp(SectorCache* cache, uint32_t firstSector, UdfVolume* volume, int options, bool* newlyAssigned);
int CacheFill(UdfVolume* volume, uint32_t relativeFirst, uint32_t count);
int CacheFillAbsolute(UdfVolume* volume, uint64_t first, uint32_t count);
const uint8_t* CacheGetSector(UdfVolume* volume, uint32_t sector, CacheBlock** held);
void CacheRelease(CacheBlock* block);
void CacheFlushVolume(SectorCache* cache, UdfVolume* volume, bool keepHeld);

// Mount (volume_mount.cpp).
int ReaderMount(ioreq* ir);
int MountUdfVolume(ioreq* ir);
void TearDownVolume(UdfVolume* volume);
uint32_t SparingRemap(UdfVolume* volume, uint32_t sector);
int CheckTag(const uint8_t* d, uint32_t available, uint32_t location, int identifier);
uint16_t DescriptorCrc(const uint8_t* bytes, uint32_t count);

// Names (names.cpp).
constexpr int kMaxLongName = 260;
int DecodeDString(const uint8_t* bytes, uint32_t length, uint16_t* out, int max);
int LongForm(const uint16_t* in, int count, const uint8_t* raw, uint32_t rawLength, uint16_t* out, bool* changed);
// `forceChange` gives the changed form (four characters and the CRC digits)
// even to a name that is a legal 8.3 name.
int ShortForm(const uint16_t* in, int count, const uint8_t* raw, uint32_t rawLength, uint16_t* out, bool* changed,
              bool forceChange = false);
bool NamesEqual(const uint16_t* a, int aLength, const uint16_t* b, int bLength);
uint16_t NameCrc(const uint8_t* raw, uint32_t length);
// The 11-character FCB form of an 8.3 name or pattern ('*' fills with '?').
void FcbForm(const uint16_t* in, int count, uint16_t* out12);

}  // namespace telvorax
