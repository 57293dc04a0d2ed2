// PELKOD, the Mount Rainier filter: what its units share. The filter sits in
// the call-down chain of SCSI CD-ROM devices, lets drives without Mount
// Rainier support read Mount Rainier discs through the disc's address layout
// and defect tables, and refuses writes to such discs at the device and at
// the file-system interface.
#pragma once

#include <cstdint>

#include "ostrel/vxd/ifsmgr.h"
#include "ostrel/vxd/ios.h"
#include "ostrel/vxd/vmm.h"

namespace pelkod {

using namespace vxd;

// ---- Start and the drive table (filter_start.cpp) ----

constexpr int kDriveSlots = 26;
// Slot flags.
constexpr uint32_t kMediumExamined = 0x01;
constexpr uint32_t kDriveHasMrw = 0x02;
constexpr uint32_t kDriveReadsMethod2 = 0x04;
constexpr uint32_t kDiscMapped = 0x08;
// The disc carries a "SIP" block but its defect tables could not be used:
// reads are refused rather than sent to blocks that may hold other data.
constexpr uint32_t kTablesUnusable = 0x10;

struct MrwDtEntry {
  uint32_t Defective;    // bits 0-19 address, 20-23 status
  uint32_t Replacement;  // the same
};

struct MrwDefectTable {
  uint32_t Count;
  MrwDtEntry* Entries;  // ascending by defective address
};

struct MrwDriveSlot {
  DCB* Dcb;
  MrwDefectTable* Table;
  uint32_t Flags;
};

extern MrwDriveSlot MrwDriveTable[kDriveSlots];
extern DRP MrwDrp;
extern HMUTEX MrwMutex;
extern uint8_t MrwSharedSense[18];
extern ppIFSFileHookFunc MrwPreviousHook;

int DeviceInit();
bool MrwControlProc(uint32_t message);
void OnAsyncEvent(AEP* aep);
// Mapping active: a Mount Rainier disc in a drive that reads Method 2 and
// does not handle Mount Rainier itself.
bool MappingActive(const MrwDriveSlot& slot);
void VsdPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportAssert(const char* unit, int line);

// ---- SCSI pass-through family (scsipi_io.cpp) ----

// The image of the platform's SCSI request block that a wrapper fills.
struct ScsiRequest {
  SRB Srb;
};

constexpr uint8_t kSrbSucceeded = 0x01;  // low 6 bits of the SRB status
inline bool SrbOk(uint8_t status) { return (status & 0x3F) == kSrbSucceeded; }

IOP* AllocScsiIop(DCB* dcb);
void FreeScsiIop(IOP* iop, DCB* dcb);
void DoExecScsiCmd(DCB* dcb, ScsiRequest* request, uint32_t srbFlags, uint32_t timeout);
uint16_t SrbToIorStatus(uint8_t srbStatus);
uint16_t IorToSrbStatus(uint16_t iorStatus);
void ReverseBytes(void* field, int length);

uint8_t ScsiReadDiscInfo(DCB* dcb, uint8_t* data, uint8_t* sense);
uint8_t ScsiReadTrackInfo(DCB* dcb, uint8_t addressType, uint32_t number, uint8_t* data, uint8_t* sense);
uint8_t ScsiReadCapacity(DCB* dcb, uint8_t* data, uint8_t* sense);
uint8_t ScsiModeSense(DCB* dcb, uint8_t page, uint16_t length, uint8_t* data, uint8_t* sense);
uint8_t ScsiGetConfiguration(DCB* dcb, uint16_t feature, uint16_t length, uint8_t* data, uint8_t* sense);
uint8_t ScsiRead10(DCB* dcb, uint32_t block, uint16_t count, uint32_t blockSize, void* data, uint8_t* sense);
uint8_t ScsiRead12(DCB* dcb, uint32_t block, uint32_t count, uint32_t blockSize, void* data, uint8_t* sense);

// ---- Mount Rainier detection and defect tables (mrwsup.cpp) ----

// Results of MrwGenerateDtEntries: the system's error numbers.
constexpr int kDtOk = 0;
constexpr int kDtNoMemory = 8;
constexpr int kDtBadFormat = 11;
constexpr int kDtNoCapacity = 12;
constexpr int kDtNoDevice = 15;
constexpr int kDtReadFault = 30;

// At most 49 table blocks of 336 entries.
constexpr uint32_t kMaxDtEntries = 49 * 336;

int MrwDetectMrwDrive(int drive);
int MrwDetectDriveSupportMode2(int drive);
int MrwDetectDiscType(int drive);
int MrwDetectMrwFormattedDisc(int drive);
// `sipFound` (may be null) tells whether a "SIP" block was read, so a caller
// can tell a disc without tables from one whose tables are damaged.
int MrwGenerateDtEntries(int drive, MrwDefectTable** out, bool* sipFound = nullptr);
uint32_t MrwSearchDtEntries(const MrwDefectTable* table, uint32_t block);
void MrwFreeDtEntries(MrwDefectTable* table);
// READ CAPACITY's last block as the drive reported it, corrected where it
// counts the link blocks.
uint32_t MrwConvertCapacity(uint32_t last);

// ---- Read remapping and write refusal (mrwios.cpp) ----

uint32_t MrwMapAddress(int drive, uint32_t block);
void OnIORequest(IOP* iop);
void DoCallDown(IOP* iop);
void DoCallBack(IOP* iop);

// ---- File-system write guard (fs_guard.cpp) ----

int FsWriteGuard(pIFSFunc fsdFn, int fn, int drive, int resType, int codePage, ioreq* ir);

}  // namespace pelkod

// What a loader sees: the device descriptor block.
extern "C" const vxd::DDB PELKOD_DDB;

namespace pelkod::testing {
// Frees the defect tables and forgets the globals (the hook stays with the
// file-system manager until its own reset), so the next test starts afresh.
void ResetFilter();
}  // namespace pelkod::testing
