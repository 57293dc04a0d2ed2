// Volume mount: recognises a UDF 1.50 or 2.00 volume on a physical or
// sparable partition, builds its UdfVolume and hands IFSMgr the volume
// function table; the sparing remap the cache applies; the teardown.
#include <array>
#include <cstring>

#include "nodes.h"
#include "sector_cache.h"

namespace telvorax {
namespace {

// Builds at compile time the table for the CRC-16 with polynomial 0x1021, most significant bit
// first, which descriptor tags use.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i << 8);
    for (int k = 0; k < 8; ++k) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[size_t(i)] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

const char kOstaDomain[] = "*OSTA UDF Compliant";  // 19 characters and the terminating zero

// A descriptor sector held in the cache while it is looked at.
struct HeldSector {
  // Holds one cache block at a time. Data points into that block and stays valid only until the
  // next Read or the destructor.
  UdfVolume* Volume;
  CacheBlock* Block = nullptr;
  const uint8_t* Data = nullptr;
  explicit HeldSector(UdfVolume* v) : Volume(v) {}
  ~HeldSector() { CacheRelease(Block); }
  bool Read(uint32_t sector) {
    CacheRelease(Block);
    Block = nullptr;
    Data = CacheGetSector(Volume, sector, &Block);
    return Data != nullptr;
  }
  bool ReadTagged(uint32_t sector, int identifier) { return ReadTagged(sector, identifier, sector); }
  // tagLocation differs from sector for descriptors whose tag records a partition-relative block,
  // such as the file set descriptor.
  bool ReadTagged(uint32_t sector, int identifier, uint32_t tagLocation) {
    return Read(sector) && CheckTag(Data, kSectorSize, tagLocation, identifier) == 0;
  }
};

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The capacity from the table of contents the device block holds.
int ReadToc(UdfVolume* v) {
  // Header bytes 2 and 3 give the first and last track numbers. With first 1 and last 1, entry 0
  // is the track and entry 1 the lead-out.
  const DCB_cd_toc& toc = v->Dcb->DCB_cd_toc_data;
  uint32_t first = toc.Header[2], last = toc.Header[3];
  if (last == 0 || last < first || last - first + 1 >= 100) return ERR_VOLUME_GONE;
  const DCB_cd_toc::Entry& track = toc.Entries[last - first];
  if (!(track.AdrControl & 0x04)) return ERR_VOLUME_GONE;  // not a data track
  const DCB_cd_toc::Entry& leadOut = toc.Entries[last - first + 1];
  const uint8_t* a1 = toc.Entries[0].Address;
  v->LastTrack = last;
  v->SectorSize = kSectorSize;
  // A first track starting at 00:02:00 means the addresses are minute:second:frame. A lead-out of
  // 79:59:74 gives 355500 + 4425 + 74 - 150 = 359849 sectors. Otherwise the lead-out holds a
  // big-endian block address.
  if (a1[0] == 0 && a1[1] == 0 && a1[2] == 2 && a1[3] == 0) {
    uint32_t msf = uint32_t(leadOut.Address[1]) * 4500 + leadOut.Address[2] * 75u + leadOut.Address[3];
    v->Capacity = msf >= 150 ? msf - 150 : 0;
  } else {
    v->Capacity = Be32(leadOut.Address);
  }
  v->LastSessionStart = v->Dcb->DCB_cd_last_session;
  return v->Capacity == 0 ? ERR_VOLUME_GONE : 0;
}

// Reads eight characters from the start of the volume set identifier. A compression byte of 16
// means 16-bit characters, whose low byte comes second. Each hex digit fills one nibble, highest
// first: "3F2A0C11" gives 0x3F2A0C11.
uint32_t SerialFrom(const uint8_t* vsi) {
  uint32_t serial = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t c = vsi[0] == 16 ? vsi[2 + 2 * i] : vsi[1 + i];
    uint32_t digit = c < ':' ? uint32_t(c - '0') : uint32_t((c & 0xDF) - 55);
    serial |= (digit & 0xF) << (28 - 4 * i);  // a character that is no digit stays in its own nibble
  }
  return serial;
}

// The comparison includes the terminating zero, so the recorded identifier must end exactly there.
bool DomainIs(const uint8_t* entityId) {
  return std::memcmp(entityId + 1, kOstaDomain, sizeof kOstaDomain) == 0;
}

struct Descriptors {
  // -1 marks a descriptor not yet found; other values are absolute sector numbers.
  int64_t Pvd = -1, Pd = -1, Lvd = -1;
};

// Scans the main volume descriptor sequence.
int ScanSequence(UdfVolume* v, uint32_t length, uint32_t location, Descriptors& d) {
  uint32_t sectors = length / kSectorSize;
  // At most 4096 sectors are scanned, and all of them are read ahead into the cache first.
  if (sectors > 4096) sectors = 4096;
  CacheFillAbsolute(v, location, sectors);
  HeldSector h(v);
  for (uint64_t s = location; s < uint64_t(location) + sectors; ++s) {
    if (!h.Read(uint32_t(s))) break;
    // Sectors whose tag fails at their own location are skipped. When a kind appears more than
    // once, the last instance wins.
    if (CheckTag(h.Data, kSectorSize, uint32_t(s), -1) != 0) continue;
    switch (Le16(h.Data)) {
      case 1: d.Pvd = int64_t(s); break;
      case 5: d.Pd = int64_t(s); break;
      // A logical volume descriptor longer than a sector skips the sectors it spills into. A map
      // table of 1700 bytes gives (440+1700)/2048 = 1 extra sector. Descriptor 7 does the same
      // with its 8-byte entries, and 8 ends the scan.
      case 6: d.Lvd = int64_t(s); s += (440 + uint64_t(Le32(h.Data + 264))) / kSectorSize; break;
      case 7: s += (24 + 8 * uint64_t(Le32(h.Data + 20))) / kSectorSize; break;
      case 8: s = uint64_t(location) + sectors; break;
      default: break;
    }
  }
  return d.Pvd >= 0 && d.Pd >= 0 && d.Lvd >= 0 ? 0 : ERR_VOLUME_GONE;
}

int ReadLogicalVolume(UdfVolume* v, uint32_t sector) {
  HeldSector h(v);
  if (!h.ReadTagged(sector, 6)) return ERR_VOLUME_GONE;
  const uint8_t* lvd = h.Data;
  // The domain identifier sits at 216 and its revision suffix 24 bytes further on. Only revisions
  // 1.50 and 2.00 pass.
  if (!DomainIs(lvd + 216)) return ERR_VOLUME_GONE;
  uint16_t revision = Le16(lvd + 216 + 24);
  if (revision != 0x0150 && revision != 0x0200) return ERR_VOLUME_GONE;
  uint32_t mapLength = Le32(lvd + 264);
  // The map walk stays inside this one sector. A map length of 6 gives an end of 446, and a length
  // too large for the sector stops at its end.
  uint32_t at = 440, end = mapLength > kSectorSize - 440 ? kSectorSize : 440 + mapLength;
  while (at + 2 <= end) {
    uint8_t type = lvd[at], length = lvd[at + 1];
    if (length < 2 || at + length > end) return ERR_VOLUME_GONE;  // a map that does not move the walk on
    // Only 64-byte type 2 maps are examined. Type 1 maps pass untouched.
    if (type == 2 && length == 64) {
      const uint8_t* id = lvd + at + 5;
      if (std::memcmp(id, "*UDF Virtual Partition", 22) == 0) {
        // The virtual partition's blocks would be read through the physical
        // partition and give the wrong data: such volumes are not ours.
        return ERR_VOLUME_GONE;
      }
      if (std::memcmp(id, "*UDF Sparable Partition", 23) == 0) {
        // The sparable map gives the packet length, the size of a sparing table and the first
        // table's location; only that first location is read later.
        v->SparingPacket = Le16(lvd + at + 40);
        v->SparingSize = Le32(lvd + at + 44);
        v->SparingLocation = Le32(lvd + at + 48);
      } else {
        return ERR_VOLUME_GONE;  // metadata and other maps
      }
    }
    at += length;
  }
  // This is the partition-relative block of the file set descriptor.
  v->FileSetLocation = Le32(lvd + 252);
  return 0;
}

}  // namespace

uint16_t DescriptorCrc(const uint8_t* bytes, uint32_t count) {
  uint16_t crc = 0;
  for (uint32_t i = 0; i < count; ++i) crc = uint16_t((crc << 8) ^ kCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}

// Checks in order: the recorded location, the identifier (-1 takes any), the checksum of the 16
// tag bytes except byte 4, then the CRC over the recorded length after the tag. A CRC length of 0
// skips the CRC.
int CheckTag(const uint8_t* d, uint32_t available, uint32_t location, int identifier) {
  if (available < 16) return ERR_INVALID_DATA;
  if (Le32(d + 12) != location) return ERR_INVALID_DATA;
  if (identifier >= 0 && Le16(d) != identifier) return ERR_INVALID_DATA;
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = uint8_t(sum + d[i]);
  if (sum != d[4]) return ERR_INVALID_DATA;
  uint32_t crcLength = Le16(d + 10);
  if (crcLength != 0) {
    if (crcLength > available - 16) return ERR_INVALID_DATA;
    if (DescriptorCrc(d + 16, crcLength) != Le16(d + 8)) return ERR_INVALID_DATA;
  }
  return 0;
}

// Sectors before the partition are never remapped. Entries start at byte 56 and hold an original
// packet start and a mapped sector, 8 bytes each. With packet 32, start 1000 and s 1070: relative
// 70, packet start 64, and entry (64, 5000) gives 5006.
uint32_t SparingRemap(UdfVolume* v, uint32_t s) {
  if (v->SparingSector == nullptr || s < v->PartitionStart) return s;
  uint32_t packet = v->SparingPacket != 0 ? v->SparingPacket : kCacheBlockSectors;
  uint32_t relative = s - v->PartitionStart;
  uint32_t packetStart = relative - relative % packet;
  uint32_t n = Le16(v->SparingSector + 48);
  // An entry count of 8186 or more disables remapping altogether.
  if (n >= 8186) return s;
  if (n > kMaxSparingEntries) n = kMaxSparingEntries;  // the entries inside the held sector
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = v->SparingSector + 56 + 8 * i;
    if (Le32(e) == packetStart) return Le32(e + 4) + (relative - packetStart);
  }
  return s;
}

int ReaderMount(ioreq* ir) {
  // The shared cache is built on the first call and kept for later mounts.
  if (g_Reader.Cache == nullptr) g_Reader.Cache = BuildCache(kCacheBlocksWanted, kCacheBlockSize);
  ir->ir_error = int16_t(ir->ir_flags == IR_FSD_MOUNT ? MountUdfVolume(ir) : ERR_INVALID_FUNCTION);
  return ir->ir_error;
}

int MountUdfVolume(ioreq* ir) {
  uint32_t drive = uint32_t(ir->ir_aux2);
  auto* vrp = reinterpret_cast<VRP*>(ir->ir_aux1);
  DCB* dcb = drive < kMaxDrives ? g_Reader.Devices[drive] : nullptr;
  // The drive number comes in ir_aux2 and the VRP in ir_aux1. The drive's device must be known and
  // still tied to that VRP.
  if (dcb == nullptr || dcb->DCB_vrp_ptr != vrp) return ERR_VOLUME_GONE;
  auto* v = static_cast<UdfVolume*>(List_Allocate(g_Reader.Volumes));
  if (v == nullptr) return ERR_NO_MEMORY;
  std::memset(v, 0, sizeof *v);
  v->Drive = drive;
  v->Dcb = dcb;
  v->Vrp = vrp;
  v->Mutex = _CreateMutex(0, 0);
  v->SearchList = List_Create(LF_ALLOC_ERROR | LF_SWAP | LF_USE_HEAP, sizeof(void*));
  v->OpenFiles = List_Create(LF_ALLOC_ERROR | LF_SWAP | LF_USE_HEAP, sizeof(OpenFile));
  int rc = 0;
  if (v->Mutex == nullptr || v->SearchList == nullptr || v->OpenFiles == nullptr) rc = ERR_GEN_FAILURE;
  // Each step runs only while rc is 0. The comma makes why run after the assignment, and it logs
  // only when the step failed.
  auto why = [&](const char* text) {
    if (rc != 0) Debug_Printf("TELVORAX: drive %c: %s (%d)\n", char('A' + drive), text, rc);
  };
  if (rc == 0) rc = ReadToc(v), why("no data track in the table of contents");
  HeldSector h(v);
  // Anchor at 256, else at 512.
  if (rc == 0 && !h.ReadTagged(256, 2) && !h.ReadTagged(512, 2)) rc = ERR_VOLUME_GONE, why("no anchor at 256 or 512");
  Descriptors d;
  // The anchor holds the main descriptor sequence's length at byte 16 and its location at 20.
  if (rc == 0) rc = ScanSequence(v, Le32(h.Data + 16), Le32(h.Data + 20), d), why("incomplete descriptor sequence");
  if (rc == 0 && !h.ReadTagged(uint32_t(d.Pvd), 1)) rc = ERR_VOLUME_GONE, why("bad primary volume descriptor");
  if (rc == 0) {
    std::memcpy(v->VolumeSetId, h.Data + 72, 128);
    v->Serial = SerialFrom(v->VolumeSetId);
    // The same disc mounted again in the same drive.
    _EnterMutex(g_Reader.Mutex, 0);
    for (void* n = List_Get_First(g_Reader.Volumes); n != nullptr; n = List_Get_Next(g_Reader.Volumes, n)) {
      auto* other = static_cast<UdfVolume*>(n);
      // The same identifier already mounted on this drive is reported as already mounted with the
      // earlier volume's VRP. rc stays nonzero, so this copy is torn down. IFSMgr version 0x22
      // gets its own code.
      if (other->Drive == drive && std::memcmp(other->VolumeSetId, v->VolumeSetId, 128) == 0) {
        ir->ir_rh = other->Vrp;
        ir->ir_aux1 = 0;
        ir->ir_sfn = 1;
        rc = IFSMgr_Get_Version() == 0x22 ? ERR_ALREADY_MOUNTED_95 : ERR_ALREADY_MOUNTED;
        break;
      }
    }
    _LeaveMutex(g_Reader.Mutex);
  }
  if (rc == 0) rc = ReadLogicalVolume(v, uint32_t(d.Lvd)), why("logical volume not of a kind this reader takes");
  if (rc == 0) {
    _EnterMutex(g_Reader.Mutex, 0);
    // OnList tells TearDownVolume to unlink the volume from the list again.
    List_Attach_Tail(g_Reader.Volumes, v);
    v->OnList = true;
    _LeaveMutex(g_Reader.Mutex);
    if (!h.ReadTagged(uint32_t(d.Pd), 5)) rc = ERR_VOLUME_GONE, why("bad partition descriptor");
  }
  if (rc == 0) {
    v->PartitionStart = Le32(h.Data + 188);
    v->PartitionLength = Le32(h.Data + 192);
    // With start 272, length 100000 and capacity 50000, the length becomes 49728.
    if (uint64_t(v->PartitionStart) + v->PartitionLength > v->Capacity) {
      // Blocks past the lead-out cannot be read; keep the partition inside.
      v->PartitionLength = v->PartitionStart < v->Capacity ? v->Capacity - v->PartitionStart : 0;
    }
    v->PdLocation = uint32_t(d.Pd);
  }
  // A bad tag fails the mount. A table with another identifier is released, and the volume mounts
  // without remapping. A good table's block stays held until TearDownVolume.
  if (rc == 0 && v->SparingLocation != 0) {
    CacheBlock* block = nullptr;
    const uint8_t* st = CacheGetSector(v, v->SparingLocation, &block);
    if (st == nullptr || CheckTag(st, kSectorSize, v->SparingLocation, -1) != 0) {
      CacheRelease(block);
      rc = ERR_VOLUME_GONE;
      why("bad sparing table");
    } else if (std::memcmp(st + 17, "*UDF Sparing Table", 18) != 0) {
      CacheRelease(block);
    } else {
      v->SparingSector = st;
      v->SparingBlock = block;
    }
  }
  if (rc == 0) {
    uint32_t fsd = v->FileSetLocation;
    // The tag records the partition-relative block while the sector is read at its absolute
    // position; the domain identifier is at 416.
    if (fsd >= v->PartitionLength || !h.ReadTagged(v->PartitionStart + fsd, 256, fsd) || !DomainIs(h.Data + 416))
      rc = ERR_VOLUME_GONE, why("bad file set descriptor");
  }
  if (rc == 0) {
    // The root directory's block is at 404. The file set identifier at 304 keeps its length in its
    // last byte, cut here to 31.
    v->RootLocation = Le32(h.Data + 404);
    uint32_t length = h.Data[304 + 31];
    if (length > 31) length = 31;
    uint16_t chars[32];
    int n = length > 0 ? DecodeDString(h.Data + 304, length, chars, 32) : 0;
    if (n > 0) v->LabelLength = uint32_t(ShortForm(chars, n, h.Data + 304, length, v->Label, nullptr));
  }
  if (rc == 0) rc = PreloadRoot(v) == 0 ? 0 : ERR_VOLUME_GONE, why("root directory unreadable (or an extended file entry)");
  if (rc == 0) {
    PreventAllowMediumRemoval(v, 2);
    PreventAllowMediumRemoval(v, 0);
    // The CD flag's 0x2000 bit is saved and cleared; VolDisconnect puts it back.
    if (dcb->DCB_device_type == DCB_type_cdrom) {
      v->SavedDeviceFlag = dcb->DCB_cd_flags;
      dcb->DCB_cd_flags &= ~0x2000u;
    }
    ScheduleDeviceService(ISP_DEVICE_REMOVED, dcb);
    // Only a mounted volume is handed out.
    ir->ir_rh = v;
    ir->ir_aux1 = reinterpret_cast<uintptr_t>(&UdfVolFunc);
    ir->ir_sfn = 1;
    vrp->VRP_fsd_hvol = v;
    vrp->VRP_fsd_entry = &UdfVolFunc;
    return 0;
  }
  CacheRelease(h.Block);
  // Clearing Block keeps h's destructor from releasing the block a second time.
  h.Block = nullptr;
  TearDownVolume(v);
  return rc;
}

void TearDownVolume(UdfVolume* v) {
  // The volume's mutex is held while its lists, nodes and cached blocks are dropped.
  if (v->Mutex != nullptr) _EnterMutex(v->Mutex, 0);
  if (v->SearchList != nullptr) {
    while (void* n = List_Remove_First(v->SearchList)) {
      // The search list holds pointers to find contexts; each context is closed before its element
      // is freed.
      CloseFindContext(*static_cast<FindContext**>(n));
      List_Deallocate(v->SearchList, n);
    }
    List_Destroy(v->SearchList);
  }
  if (v->OpenFiles != nullptr) List_Destroy(v->OpenFiles);
  FreeAllNodes(v);
  // The held sparing block is released before the cache drops this volume's blocks.
  if (v->SparingBlock != nullptr) CacheRelease(v->SparingBlock);
  v->SparingBlock = nullptr;
  v->SparingSector = nullptr;
  CacheFlushVolume(g_Reader.Cache, v, false);
  if (v->Mutex != nullptr) {
    _LeaveMutex(v->Mutex);
    _DestroyMutex(v->Mutex);
  }
  _EnterMutex(g_Reader.Mutex, 0);
  // A volume never attached is only deallocated; its memory is freed in both cases.
  if (v->OnList) List_Remove(g_Reader.Volumes, v);
  List_Deallocate(g_Reader.Volumes, v);
  _LeaveMutex(g_Reader.Mutex);
}

}  // namespace telvorax
