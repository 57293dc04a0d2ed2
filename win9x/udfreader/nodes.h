// In-memory nodes for the files and directories in use, the path walk, file
// data and directory reads, and the find contexts of searches.
#pragma once

#include "reader.h"

namespace telvorax {

constexpr uint8_t NODE_FILE = 1, NODE_DIRECTORY = 2;
constexpr uint8_t NODE_DEAD = 0x02, NODE_ICB_READ = 0x08;

struct Extent {
  uint32_t Block;
  uint32_t RawLength;  // extent type in bits 30-31
  uint32_t Length;
  uint16_t Partition;
  uint16_t Flags;
};

struct UdfNode {
  uint8_t Kind;
  uint8_t State;
  uint16_t Uses;
  UdfVolume* Volume;
  Extent* Extents;
  uint32_t ExtentCount;
  uint32_t ExtentCapacity;
  bool HasDescriptors;
  uint8_t FidCharacteristics;
  uint16_t LongName[kMaxLongName];
  uint16_t LongLength;
  uint16_t ShortName[13];
  uint16_t ShortLength;
  uint16_t ParentPartition;
  uint32_t ParentBlock;  // 0xFFFFFFFF for the root
  uint16_t OwnPartition;
  uint32_t OwnBlock;
  LockList Locks;
  UdfNode* Prev;
  UdfNode* Next;
  bool Closed;
  uint8_t Icb[kSectorSize];
};

struct OpenFile {
  UdfNode* Node;
  uint8_t Access;
  uint8_t Share;
};

struct FidView {
  uint8_t Bytes[kMaxFidBytes];
  uint32_t Position;  // of this FID in its directory
  uint32_t Next;      // position of the next FID
  uint8_t Characteristics;
  uint16_t Partition;
  uint32_t Block;
  const uint8_t* Name;
  uint32_t NameLength;
};

struct FileInfo {
  uint8_t Kind;
  uint32_t Attributes;
  uint32_t IcbBlock;
  uint16_t Links;
  uint64_t Size;
  uint64_t UniqueId;
  uint32_t ModifiedDos, CreatedDos;  // 0: none
  uint32_t ModifiedMs, CreatedMs;
};

struct FindContext {
  UdfNode* Dir;
  uint32_t Position;
  int Phase;
  int Counter;
  uint32_t Attributes;
  int LastError;
  uint32_t LongNameFlag;
  int MatchMode;
  uint16_t Pattern[256];
  uint32_t Key;  // the DOS search's key
};

int GetNode(UdfVolume* v, const uint16_t* longName, int longLength, const uint16_t* shortName, int shortLength,
            uint16_t partition, uint32_t block, uint8_t kind, uint8_t fidCharacteristics, const UdfNode* parent,
            UdfNode** out);
int GetRootNode(UdfVolume* v, UdfNode** out);
// Drops one use; an unused node goes to the closed list (or is freed).
void PutNode(UdfNode* node);
void FreeAllNodes(UdfVolume* v);
uint64_t NodeSize(const UdfNode* node);
int ReadFileData(UdfVolume* v, UdfNode* node, uint8_t* buffer, uint64_t position, uint32_t count, uint32_t* done);
int ReadFid(UdfVolume* v, UdfNode* dir, uint32_t position, FidView* fid);
// Both names of a FID.
// The long and 8.3 forms of a FID's name in directory `dir`. Names that
// differ only in case (README, readme) have the same 8.3 form; every one
// after the first in the directory gets the changed form (four characters and
// the CRC digits) instead, so each listed short name names its own file.
void FidNames(UdfVolume* v, UdfNode* dir, const FidView& fid, uint16_t* longName, int* longLength, uint16_t* shortName,
              int* shortLength);
// The FID named `name`: one whose long or 8.3 form equals it exactly, else
// the first that equals it without regard to case.
int SearchDirectory(UdfVolume* v, UdfNode* dir, const uint16_t* name, int length, FidView* found);
int WalkPath(UdfVolume* v, const ParsedPath* path, UdfNode** out);
int WalkDirectoryPart(UdfVolume* v, const ParsedPath* path, UdfNode** dir, const uint16_t** last, int* lastLength);
void GetFileInfo(const UdfNode* node, FileInfo* info);
// A DOS date and time with milliseconds as a 64-bit file time (0: none).
uint64_t NetFileTime(uint32_t dos, uint32_t ms);
bool IsHiddenEntry(const uint16_t* name, int length, uint8_t characteristics);
int PreloadRoot(UdfVolume* v);

int FindHandleNext(ioreq* ir);
int FindHandleClose(ioreq* ir);
int VolFindOpen(ioreq* ir);
int VolSearch(ioreq* ir);
void CloseFindContext(FindContext* context);

}  // namespace telvorax
