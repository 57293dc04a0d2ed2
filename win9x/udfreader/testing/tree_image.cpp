// Test support (see tree_image.h).
#include "tree_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "image.h"
#include "mkudffs.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "telvorax.h"
#include "udf_test_support.h"

namespace telvorax::testing {
namespace {

using Block = std::vector<uint8_t>;

// Host-order accessors through memcpy, so unaligned offsets are allowed; every field below is
// written in host byte order.
uint32_t Get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint16_t Get16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
void Set16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Set32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Set64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Reads 2048-byte blocks of an open file. A short or failed read gives a zeroed block, so blocks
// past the end read as zeros; the result of Write is discarded.
struct Image {
  int Fd = -1;
  Block Read(uint32_t b) {
    Block d(2048);
    if (::pread(Fd, d.data(), 2048, off_t(b) * 2048) != 2048) d.assign(2048, 0);
    return d;
  }
  void Write(uint32_t b, const Block& d) { (void)!::pwrite(Fd, d.data(), d.size(), off_t(b) * 2048); }
};

// Length includes the 16-byte tag, so the CRC covers the body that follows it. The checksum is
// computed last because it covers the tag bytes set just before.
void Tag(uint8_t* d, uint16_t id, uint32_t location, uint32_t length) {
  Set16(d, id);
  Set16(d + 2, 2);
  Set32(d + 12, location);
  uint32_t crcLength = length - 16;
  Set16(d + 10, uint16_t(crcLength));
  Set16(d + 8, udf::UdfCrc(d + 16, crcLength, 0));
  udf::DescriptorTag t;
  std::memcpy(&t, d, 16);
  d[4] = udf::TagChecksum(t);
}

// Every descriptor gets the same fixed timestamp, so tests can compare against one value.
void Time(uint8_t* p) {
  Set16(p, 0x1000);
  Set16(p + 2, 2021);
  p[4] = 6, p[5] = 15, p[6] = 13, p[7] = 30, p[8] = 44, p[9] = 50;
}

// The identifier is a compression byte followed by the characters; with compression 16 each
// character gets a zero byte first, so "ab" becomes 16, 0, 'a', 0, 'b'. An empty name gives no
// identifier, as the parent entry needs.
std::vector<uint8_t> FidBytes(const std::string& name, uint8_t chars, uint32_t icb, uint32_t location, uint8_t comp) {
  std::vector<uint8_t> id;
  if (!name.empty()) {
    id.push_back(comp);
    for (unsigned char c : name) {
      if (comp == 16) id.push_back(0);
      id.push_back(c);
    }
  }
  // A 38-byte fixed part plus the identifier, padded to a multiple of 4: a 5-byte identifier gives
  // 43, rounded up to 44.
  size_t total = 38 + id.size();
  std::vector<uint8_t> f((total + 3) & ~size_t(3), 0);
  Set16(f.data() + 16, 1);
  f[18] = chars;
  f[19] = uint8_t(id.size());
  // ICB field at 20: extent length 2048, then the block at 24.
  Set32(f.data() + 20, 2048);
  Set32(f.data() + 24, icb);
  if (!id.empty()) std::memcpy(f.data() + 38, id.data(), id.size());
  Tag(f.data(), 257, location, uint32_t(f.size()));
  return f;
}

}  // namespace

// Gives the same bytes for the same seed: the seed is hashed multiplicatively, then stepped as a
// linear congruential generator, and bits 16–23 of each state become a byte. Example: seed 0
// starts x at 1, the first state is 1103527590, and the first byte is 198.
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> d(bytes);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : d) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return d;
}

// Returns false only when the file cannot be opened. Retagging reuses the CRC length already in
// the tag, limited to the block, and computes the checksum after the CRC because it covers the CRC
// bytes.
bool ChangeBlock(const std::string& path, uint32_t block, const std::function<void(uint8_t*)>& change, bool retag) {
  Image img;
  img.Fd = ::open(path.c_str(), O_RDWR);
  if (img.Fd < 0) return false;
  Block d = img.Read(block);
  change(d.data());
  if (retag) {
    uint32_t crcLength = Get16(d.data() + 10);
    if (crcLength > 2048 - 16) crcLength = 2048 - 16;
    Set16(d.data() + 8, udf::UdfCrc(d.data() + 16, crcLength, 0));
    udf::DescriptorTag t;
    std::memcpy(&t, d.data(), 16);
    d[4] = udf::TagChecksum(t);
  }
  img.Write(block, d);
  ::close(img.Fd);
  return true;
}

bool BuildImage(const std::string& path, int revisionIndex, uint32_t blocks, bool sparable, uint32_t packetLength) {
  udf::UdfBuildRequest r = udf::test::RewritableRequest(revisionIndex, blocks, sparable);
  r.PacketLength = packetLength;
  udf::CImageFileSink sink(path, udf::CImageFileSink::FileLength::WholeVolume);
  return udf::BuildUdfVolume(r, sink) == 0;
}

bool PutTree(const std::string& path, const std::vector<TreeEntry>& entries, TreeLayout* layout) {
  Image img;
  img.Fd = ::open(path.c_str(), O_RDWR);
  if (img.Fd < 0) return false;
  // Block 256 is read as the anchor; the main sequence length is at 16 and its location at 20.
  Block avdp = img.Read(256);
  uint32_t vdsLength = Get32(avdp.data() + 16), vds = Get32(avdp.data() + 20);
  uint32_t partStart = 0, partLength = 0, fsd = 0, pvd = 0, lvd = 0, sparing = 0;
  // Tag id 1 gives pvd; 5 gives the partition start and length; 6 gives lvd, the FSD location and,
  // when the map at 440 is type 2 with the sparable identifier, the sparing table location. A
  // later descriptor with the same id overwrites an earlier one.
  for (uint32_t s = vds; s < vds + vdsLength / 2048; ++s) {
    Block d = img.Read(s);
    if (Get16(d.data()) == 1) pvd = s;
    if (Get16(d.data()) == 5) partStart = Get32(d.data() + 188), partLength = Get32(d.data() + 192);
    if (Get16(d.data()) == 6) {
      lvd = s;
      fsd = Get32(d.data() + 252);
      if (d[440] == 2 && std::memcmp(d.data() + 445, "*UDF Sparable Partition", 23) == 0) sparing = Get32(d.data() + 488);
    }
  }
  Block fsdBlock = img.Read(partStart + fsd);
  // The FSD is partition-relative; the root ICB block is at 404.
  uint32_t root = Get32(fsdBlock.data() + 404);
  // New blocks come from the end of the partition, downwards.
  uint32_t next = partLength - 64;
  auto allocate = [&](uint32_t n) {
    next -= n;
    return next;
  };
  struct Dir {
    uint32_t Icb;
    uint32_t Parent;
    std::vector<std::pair<const TreeEntry*, uint32_t>> Children;
  };
  std::map<std::string, Dir> dirs;
  // The root is its own parent, so its parent entry points back at it.
  dirs[""] = Dir{root, root, {}};
  std::map<std::string, uint32_t> icbs;
  // "a/b/c" gives "a/b"; a top-level name gives "".
  auto parentOf = [](const std::string& p) { size_t k = p.rfind('/'); return k == std::string::npos ? std::string() : p.substr(0, k); };
  // Each file entry and each non-root directory takes the next unique id, starting from 16.
  uint64_t uniqueId = 16;
  auto writeFe = [&](uint32_t block, uint8_t fileType, const TreeEntry* e, const std::vector<uint8_t>& data,
                     uint32_t linkCount) {
    Block fe(2048, 0);
    Set16(fe.data() + 16 + 8, 1);      // strategy 4, one entry
    Set16(fe.data() + 16 + 4, 4);
    fe[16 + 11] = fileType;
    bool embedded = e != nullptr && e->Embedded;
    bool longAds = e != nullptr && e->LongAds;
    // Embedded data gives 3, long descriptors 1, short descriptors 0.
    uint16_t flags = embedded ? 3 : longAds ? 1 : 0;
    Set16(fe.data() + 34, flags);
    Set32(fe.data() + 36, 0xFFFFFFFF);  // uid
    Set32(fe.data() + 40, 0xFFFFFFFF);
    Set32(fe.data() + 44, (e != nullptr && e->ReadOnly) ? 0x14A5 : 0x1CE7);
    Set16(fe.data() + 48, uint16_t(linkCount));
    Set64(fe.data() + 56, data.size());
    Time(fe.data() + 72);
    Time(fe.data() + 84);
    Time(fe.data() + 96);
    Set32(fe.data() + 108, 1);
    std::memcpy(fe.data() + 129, "*KSO test", 9);
    Set64(fe.data() + 160, uniqueId++);
    uint32_t adBytes = 0;
    if (embedded) {
      std::memcpy(fe.data() + 176, data.data(), data.size());
      adBytes = uint32_t(data.size());
    } else if (!data.empty()) {
      int pieces = e != nullptr && e->Extents > 1 ? e->Extents : 1;
      // Example: 5000 bytes in 2 extents: 2500 rounds up to per = 4096, so the pieces are 4096 and
      // 904 bytes, 2 and 1 blocks. allocate(3) and then allocate(2) leave one unused block after
      // each piece's data, so pieces are never contiguous.
      size_t per = ((data.size() / pieces) + 2047) & ~size_t(2047);
      uint64_t recorded = 0;
      for (size_t off = 0; off < data.size(); off += per) {
        size_t len = std::min(per, data.size() - off);
        uint32_t blocks = uint32_t((len + 2047) / 2048);
        uint32_t at = allocate(blocks + 1);  // a gap between pieces
        for (uint32_t k = 0; k < blocks; ++k) {
          Block b(2048, 0);
          std::memcpy(b.data(), data.data() + off + size_t(k) * 2048, std::min<size_t>(2048, len - size_t(k) * 2048));
          img.Write(partStart + at + k, b);
        }
        // Each descriptor gets its length and location; a long descriptor takes 16 bytes with the
        // rest left zero.
        uint8_t* ad = fe.data() + 176 + adBytes;
        Set32(ad, uint32_t(len));
        Set32(ad + 4, at);
        adBytes += longAds ? 16 : 8;
        recorded += blocks;
      }
      Set64(fe.data() + 64, recorded);
    }
    Set32(fe.data() + 172, adBytes);
    // The CRC covers the fixed part and the descriptors, 176 + adBytes bytes.
    Tag(fe.data(), 261, block, 176 + adBytes);
    img.Write(partStart + block, fe);
  };
  // A directory must come before its entries: dirs[e.Path] = Dir{...} replaces any Dir that
  // operator[] made earlier, and with it the children already recorded.
  for (const TreeEntry& e : entries) {
    uint32_t icb = allocate(1);
    icbs[e.Path] = icb;
    dirs[parentOf(e.Path)].Children.push_back({&e, icb});
    // A directory gets its file entry in the loop below, once its contents are known.
    if (e.Directory) dirs[e.Path] = Dir{icb, dirs[parentOf(e.Path)].Icb, {}};
    else writeFe(icb, 5, &e, e.Data, 1);
  }
  // The map visits directories sorted by path, so their blocks are allocated in that order.
  for (auto& [name, dir] : dirs) {
    // The directory's FIDs in one extent.
    std::vector<uint8_t> stream;
    uint32_t blocks = 1;
    // Each FID's tag location depends on where the stream lands, so pass 0 builds it at 0 only to
    // count blocks, and pass 1 allocates that many and rebuilds it with the real locations.
    for (int pass = 0; pass < 2; ++pass) {
      uint32_t at = pass == 0 ? 0 : allocate(blocks);
      stream = FidBytes("", 0x0A, dir.Parent, at, 8);
      for (auto& [e, icb] : dir.Children) {
        std::string leaf = e->Path.substr(e->Path.rfind('/') == std::string::npos ? 0 : e->Path.rfind('/') + 1);
        uint8_t chars = uint8_t((e->Directory ? 0x02 : 0) | (e->Hidden ? 0x01 : 0) | (e->Deleted ? 0x04 : 0));
        // The tag location is the block where this FID starts; FIDs can run across block
        // boundaries because the stream is a single extent.
        auto f = FidBytes(leaf, chars, icb, at + uint32_t(stream.size() / 2048), e->NameCompression);
        stream.insert(stream.end(), f.begin(), f.end());
      }
      blocks = uint32_t((stream.size() + 2047) / 2048);
      if (pass == 1) {
        TreeEntry d;
        d.Extents = 1;
        // Written as a plain directory: one short descriptor over the stream.
        Block fe(2048, 0);
        for (uint32_t k = 0; k < blocks; ++k) {
          Block b(2048, 0);
          std::memcpy(b.data(), stream.data() + size_t(k) * 2048, std::min<size_t>(2048, stream.size() - size_t(k) * 2048));
          img.Write(partStart + at + k, b);
        }
        Set16(fe.data() + 16 + 4, 4);
        Set16(fe.data() + 16 + 8, 1);
        fe[16 + 11] = 4;
        Set32(fe.data() + 44, 0x1CE7);
        Set16(fe.data() + 48, 1);
        Set64(fe.data() + 56, stream.size());
        Set64(fe.data() + 64, blocks);
        Time(fe.data() + 72);
        Time(fe.data() + 84);
        Time(fe.data() + 96);
        Set32(fe.data() + 108, 1);
        // The root gets unique id 0; every other directory takes the next id.
        Set64(fe.data() + 160, name.empty() ? 0 : uniqueId++);
        Set32(fe.data() + 172, 8);
        Set32(fe.data() + 176, uint32_t(stream.size()));
        Set32(fe.data() + 180, at);
        Tag(fe.data(), 261, dir.Icb, 184);
        img.Write(partStart + dir.Icb, fe);
      }
    }
  }
  ::close(img.Fd);
  if (layout != nullptr) {
    layout->PartitionStart = partStart;
    layout->PartitionLength = partLength;
    layout->RootBlock = root;
    // icbs is a map, so IcbBlocks comes out sorted by path.
    layout->IcbBlocks.assign(icbs.begin(), icbs.end());
    layout->PvdBlock = pvd;
    layout->LvdBlock = lvd;
    layout->SparingTable = sparing;
  }
  return true;
}

LoadedDrive LoadReaderOver(const std::string& image, uint32_t blocks, uint16_t profile, uint32_t freePages) {
  LoadedDrive d;
  vxd::testing::ResetVmm();
  vxd::testing::ResetIos();
  vxd::testing::ResetIfs();
  telvorax::testing::ResetReader();
  std::string err;
  ostrel::mmc::RemoveDrive('E', nullptr);
  // Any failure in setting up the emulated drive or disc returns before the reader is loaded.
  if (!ostrel::mmc::CreateDrive('E', "dvd-rw", -1, &err)) return d;
  ostrel::mmc::DiscState disc;
  if (!ostrel::mmc::MakeDisc(profile, "formatted", blocks, 0, disc, &err)) return d;
  if (!ostrel::mmc::InsertDisc('E', disc, "", &err)) return d;
  {
    ostrel::mmc::CDriveSession s('E');
    d.DiscImage = s.DiscDir() + "/image";
  }
  // Only the image's data runs are copied; the holes stay holes.
  int in = ::open(image.c_str(), O_RDONLY), out = ::open(d.DiscImage.c_str(), O_WRONLY);
  if (in >= 0 && out >= 0) {
    std::vector<uint8_t> buf(1 << 20);
    off_t end = ::lseek(in, 0, SEEK_END);
    // Each pass copies one data run, up to the next hole, in 1 MiB chunks; SEEK_DATA returns -1
    // when no data is left, which ends the loop.
    for (off_t at = ::lseek(in, 0, SEEK_DATA); at >= 0 && at < end;) {
      off_t hole = ::lseek(in, at, SEEK_HOLE);
      if (hole < 0) hole = end;
      while (at < hole) {
        ssize_t n = ::pread(in, buf.data(), size_t(std::min<off_t>(hole - at, off_t(buf.size()))), at);
        if (n <= 0) break;
        (void)!::pwrite(out, buf.data(), size_t(n), at);
        at += n;
      }
      at = ::lseek(in, hole, SEEK_DATA);
    }
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  ReloadReader(d, freePages);
  return d;
}

void ReloadReader(LoadedDrive& d, uint32_t freePages) {
  vxd::testing::ResetVmm();
  // 0 keeps the default free-page count.
  if (freePages != 0) vxd::testing::SetFreePageCount(freePages);
  vxd::testing::ResetIos();
  vxd::testing::ResetIfs();
  telvorax::testing::ResetReader();
  // If loading fails, Dcb and MountError keep their previous values.
  if (!vxd::VMM_LoadDynamicDevice(The_DDB)) return;
  d.Dcb = vxd::ios::ConfigureDevice('E', 4, {});
  d.MountError = vxd::ifs::MountDrive(d.Dcb);
}

void UnloadReader(LoadedDrive& d) {
  if (d.Dcb == nullptr) return;
  // Disconnect runs only when a file-system entry is attached. The queue runs again after the
  // reset for anything the reset queued, and Dcb is cleared so a second call does nothing.
  vxd::testing::RunAppyTimeQueue();  // as the shell would, while the device is still there
  vxd::VRP* vrp = d.Dcb->DCB_vrp_ptr;
  if (vrp->VRP_fsd_entry != nullptr) {
    vxd::ioreq ir{};
    vxd::ifs::CallVolume(vrp, vxd::VFN_DISCONNECT, ir);
  }
  telvorax::testing::ResetReader();
  vxd::testing::RunAppyTimeQueue();
  vxd::ios::UnconfigureDevice(d.Dcb);
  d.Dcb = nullptr;
}

int OpenFile(vxd::VRP* vrp, const std::string& path, uint8_t access, uint16_t action, vxd::ioreq* out) {
  // thread_local because the ioreq returned in out points into both through ir_ppath and ir_hfunc;
  // they stay valid until the next OpenFile on the same thread.
  static thread_local std::vector<uint8_t> parsed;
  static thread_local vxd::hndlfunc functions;
  parsed = vxd::ifs::ParsePath(path);
  vxd::ioreq ir{};
  ir.ir_ppath = reinterpret_cast<vxd::ParsedPath*>(parsed.data());
  ir.ir_flags = access;
  ir.ir_options = action;
  ir.ir_hfunc = &functions;
  int rc = vxd::ifs::CallVolume(vrp, vxd::VFN_OPEN, ir);
  *out = ir;
  return rc;
}

// The drive number the hooks see for the volume (1 = A:).
static int HookDrive(const vxd::VRP* vrp) { return vrp->VRP_device->DCB_drive_lttr_equiv + 1; }

int ReadWhole(vxd::VRP* vrp, const std::string& path, std::vector<uint8_t>* data) {
  vxd::ioreq open{};
  int rc = OpenFile(vrp, path, vxd::ACCESS_READONLY, vxd::ACTION_OPENEXISTING, &open);
  if (rc != 0) return rc;
  vxd::hndlfunc f = *open.ir_hfunc;
  data->clear();
  uint32_t pos = 0;
  // Each read starts at the position the previous one returned and asks for up to 70000 bytes. It
  // stops at an error or a zero-length read, and the handle is closed either way.
  for (int guard = 0; guard < 1000000; ++guard) {
    uint8_t buf[70000];
    vxd::ioreq r{};
    r.ir_rh = open.ir_rh;
    r.ir_fh = open.ir_fh;
    r.ir_data = buf;
    r.ir_length = sizeof buf;
    r.ir_pos = pos;
    rc = vxd::ifs::CallHandle(f.hf_read, vxd::IFSFN_READ, HookDrive(vrp), r);
    if (rc != 0 || r.ir_length == 0) break;
    data->insert(data->end(), buf, buf + r.ir_length);
    pos = r.ir_pos;
  }
  vxd::ioreq c{};
  c.ir_fh = open.ir_fh;
  c.ir_flags = 2;
  vxd::ifs::CallHandle(f.hf_misc->hm_func[vxd::HM_CLOSE], vxd::IFSFN_CLOSE, HookDrive(vrp), c);
  return rc;
}

std::string Narrow(const uint16_t* wide, size_t max) {
  std::string s;
  // Stops at a NUL or after max characters; anything outside ASCII becomes '?'.
  for (size_t i = 0; i < max && wide[i] != 0; ++i) s.push_back(wide[i] < 0x80 ? char(wide[i]) : '?');
  return s;
}

int List(vxd::VRP* vrp, const std::string& pattern, std::vector<Listed>* out, bool longNames) {
  std::vector<uint8_t> parsed = vxd::ifs::ParsePath(pattern);
  vxd::hndlfunc functions{};
  vxd::_WIN32_FIND_DATA fd{};
  vxd::ioreq ir{};
  ir.ir_ppath = reinterpret_cast<vxd::ParsedPath*>(parsed.data());
  ir.ir_attr = vxd::FILE_FLAG_WILDCARDS | (longNames ? vxd::FILE_FLAG_IS_LFN : 0) | 0x16;
  ir.ir_data = &fd;
  ir.ir_hfunc = &functions;
  out->clear();
  int rc = vxd::ifs::CallVolume(vrp, vxd::VFN_FINDOPEN, ir);
  if (rc != 0) return rc == 18 ? 0 : rc;  // nothing matches
  void* handle = ir.ir_fh;
  // Each round records the current find data, then asks for the next entry; the FINDNEXT code 18
  // that ends the list counts as success below.
  for (int guard = 0; guard < 100000 && rc == 0; ++guard) {
    out->push_back({Narrow(fd.cFileName, 260), Narrow(fd.cAlternateFileName, 14), fd.dwFileAttributes,
                    uint64_t(fd.nFileSizeHigh) << 32 | fd.nFileSizeLow});
    vxd::ioreq n{};
    n.ir_fh = handle;
    n.ir_data = &fd;
    rc = vxd::ifs::CallHandle(functions.hf_read, vxd::IFSFN_FINDNEXT, HookDrive(vrp), n);
  }
  vxd::ioreq c{};
  c.ir_fh = handle;
  vxd::ifs::CallHandle(functions.hf_misc->hm_func[vxd::HM_CLOSE], vxd::IFSFN_FINDCLOSE, HookDrive(vrp), c);
  return rc == 18 ? 0 : rc;
}

}  // namespace telvorax::testing
