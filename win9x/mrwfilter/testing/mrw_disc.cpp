// Test support for the filter (see mrw_disc.h).
#include "mrw_disc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"

namespace pelkod::testing {

namespace {

// Builds the disc state from the layout's profile, state and capacity, then adds the Mount Rainier
// defect list and the raw-block contents. Returns false with the maker's error when the base disc
// cannot be made.
bool MakeSpecDisc(const MrwDiscLayout& layout, ostrel::mmc::DiscState* disc, std::string* error) {
  if (!ostrel::mmc::MakeDisc(layout.Profile, layout.State, layout.Capacity, 0, *disc, error)) return false;
  disc->MrwDefects = layout.Defects;
  disc->MrwRawBlocks = layout.RawBlocks;
  return true;
}

// An empty name means there is no image, and that counts as success. The destination is opened
// without O_CREAT, so the disc must already be inserted; ChangeDisc inserts it first.
bool CopyImage(const std::string& from, std::string* error) {
  if (from.empty()) return true;
  std::string to;
  {
    // The session lives only long enough to learn the directory of the disc.
    ostrel::mmc::CDriveSession s(kLetter);
    to = s.DiscDir() + "/image";
  }
  int in = ::open(from.c_str(), O_RDONLY), out = ::open(to.c_str(), O_WRONLY);
  bool ok = in >= 0 && out >= 0;
  // Only the data runs are copied; the holes stay holes.
  std::vector<uint8_t> buf(1 << 20);
  off_t end = ok ? ::lseek(in, 0, SEEK_END) : 0;
  // Walks the source run by run: at is the start of a data run, hole is its end, and the run is
  // copied in chunks of at most 1 MiB to the same offsets. When no data follows a hole, SEEK_DATA
  // returns -1 and the loop ends. A failed or empty read stops the copy with ok false. Example:
  // data at 0-8191 and at 1 MiB to 1 MiB+2047 makes two runs, and the gap stays unwritten.
  for (off_t at = ok ? ::lseek(in, 0, SEEK_DATA) : -1; ok && at >= 0 && at < end;) {
    off_t hole = ::lseek(in, at, SEEK_HOLE);
    if (hole < 0) hole = end;
    while (ok && at < hole) {
      ssize_t n = ::pread(in, buf.data(), size_t(std::min<off_t>(hole - at, off_t(buf.size()))), at);
      ok = n > 0 && ::pwrite(out, buf.data(), size_t(n), at) == n;
      at += n;
    }
    at = ::lseek(in, hole, SEEK_DATA);
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (!ok && error != nullptr) *error = "cannot copy the image " + from;
  return ok;
}

// Edits the drive through a session and marks it dirty, the same pattern FailCommand uses.
void SetLinkCapacity(bool on) {
  ostrel::mmc::CDriveSession s(kLetter);
  s.Drive().MrwLinkCapacity = on;
  s.MarkDriveDirty();
}

// Asks IOS, through the filter's ILB, for a packet with extra bytes after the IOP; SendCdb puts
// its SRB there. Any nonzero result means no packet, and null is returned. The packet is tied to
// the device it will be sent to.
IOP* NewIop(DCB* dcb, uint32_t extra) {
  ISP isp{};
  isp.ISP_func = ISP_CREATE_IOP;
  isp.ISP_IOP_size = uint32_t(sizeof(IOP)) + extra;
  MrwDrp.DRP_ilb->ILB_service_rtn(&isp);
  if (isp.ISP_result != 0) return nullptr;
  isp.ISP_IOP_ptr->IOP_physical_dcb = dcb;
  return isp.ISP_IOP_ptr;
}

// Reads n bytes big-endian: {00 01 23 45} with n = 4 gives 0x12345.
uint32_t Be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// Any earlier drive F: is removed first and a failure to remove it is ignored, so each insertion
// starts from a new drive of the layout's model.
bool InsertMrwDisc(const MrwDiscLayout& layout, std::string* error) {
  ostrel::mmc::RemoveDrive(kLetter, nullptr);
  if (!ostrel::mmc::CreateDrive(kLetter, layout.Model, -1, error)) return false;
  return ChangeDisc(layout, error);
}

// The disc is inserted before the link-capacity setting and before the image is copied into the
// inserted disc's directory; on any failure the later steps are not attempted.
bool ChangeDisc(const MrwDiscLayout& layout, std::string* error) {
  ostrel::mmc::DiscState disc;
  if (!MakeSpecDisc(layout, &disc, error) || !ostrel::mmc::InsertDisc(kLetter, disc, "", error)) return false;
  SetLinkCapacity(layout.LinkCapacity);
  return CopyImage(layout.Image, error);
}

// The fault matches the opcode and the raw LBA range given, and answers with sense key 3 and ASC
// 0x11, the medium error the header names.
void FailCommand(uint8_t opcode, uint32_t first, uint32_t last) {
  ostrel::mmc::CDriveSession s(kLetter);
  ostrel::mmc::Fault f;
  f.Opcode = opcode;
  f.FirstLba = first;
  f.LastLba = last;
  f.Remaining = -1;
  f.Key = 3, f.Asc = 0x11;
  s.Drive().Faults.push_back(f);
  s.MarkDriveDirty();
}

// Each 4-byte word is block * 2654435761, wrapping at 32 bits, XOR its offset, so every word
// differs between blocks. The first word is then overwritten with the block number in host byte
// order. For block 0, each word is just its offset and the first word is 0.
std::vector<uint8_t> UserBlockPattern(uint32_t block) {
  std::vector<uint8_t> b(2048);
  for (uint32_t i = 0; i < b.size(); i += 4) {
    uint32_t v = block * 2654435761u ^ i;
    std::memcpy(b.data() + i, &v, 4);
  }
  std::memcpy(b.data(), &block, 4);
  return b;
}

// Creates a uniquely named file under /tmp and returns its name, or "" when no file can be
// created. Block b is written at offset b * 2048. A short write stops the filling, but the name is
// still returned, and the file is not removed here.
std::string PatternImage(uint32_t blocks) {
  char name[] = "/tmp/pelkod-image-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return "";
  for (uint32_t b = 0; b < blocks; ++b) {
    std::vector<uint8_t> data = UserBlockPattern(b);
    if (::pwrite(fd, data.data(), data.size(), off_t(b) * 2048) != ssize_t(data.size())) break;
  }
  ::close(fd);
  return name;
}

// The VMM, IOS and IFS substitutes and the filter are reset before Device_Init. A nonzero answer
// from Device_Init is treated as failure and yields null. Any bus type other than 1 configures the
// device as ATAPI.
vxd::DCB* StartFilter(const StartOptions& options) {
  vxd::testing::ResetVmm();
  vxd::testing::ResetIos();
  vxd::testing::ResetIfs();
  ResetFilter();
  if (VMM_SystemControl(PELKOD_DDB, Device_Init)) return nullptr;
  vxd::ios::DeviceOptions o;
  o.DeviceType = options.DeviceType;
  o.BusType = options.BusType;
  o.Atapi = options.BusType != 1;
  return vxd::ios::ConfigureDevice(kLetter, kDrive, o);
}

// Unconfigures the device before the filter's state is forgotten. The VMM substitute is left as it
// is; StartFilter resets it.
void StopFilter(vxd::DCB* dcb) {
  if (dcb != nullptr) vxd::ios::UnconfigureDevice(dcb);
  ResetFilter();
  vxd::testing::ResetIfs();
  vxd::testing::ResetIos();
}

uint16_t MediaCheck(vxd::DCB* dcb) {
  // Starting from an error status guarantees at least one check is sent; the loop stops at the
  // first success or after four tries.
  uint16_t status = IORS_ERROR_DESIGNTR;
  for (int i = 0; i < 4 && status != IORS_SUCCESS; ++i) status = vxd::ios::SendSimpleRequest(dcb, IOR_MEDIA_CHECK_RESET);
  return status;
}

Sent SendCdb(vxd::DCB* dcb, const std::vector<uint8_t>& cdb, void* data, uint32_t bytes, bool dataIn, uint8_t* sense) {
  // This value is returned as is when no packet can be had: SRB status 0, the IOR error status and
  // a zeroed sense.
  Sent r{0, IORS_ERROR_DESIGNTR, std::vector<uint8_t>(18, 0)};
  IOP* iop = NewIop(dcb, uint32_t(sizeof(SRB)));
  if (iop == nullptr) return r;
  // The SRB lives in the packet's extra area right after the IOP, so it goes away when the packet
  // is freed.
  auto* srb = reinterpret_cast<SRB*>(iop->Area());
  srb->SrbLength = 64;
  srb->SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
  srb->CdbLength = uint8_t(cdb.size());
  std::memcpy(srb->Cdb, cdb.data(), cdb.size());
  srb->SrbFlags = bytes == 0 ? 0 : dataIn ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
  srb->DataTransferLength = bytes;
  srb->DataBuffer = data;
  // With no caller buffer, the sense lands in r.Sense, which is returned to the caller.
  srb->SenseInfoBuffer = sense != nullptr ? sense : r.Sense.data();
  srb->SenseInfoBufferLength = 18;
  IOR& ior = iop->IOP_ior;
  ior.IOR_func = IOR_SCSI_PASS_THROUGH;
  // Data-direction bits are added only when bytes is nonzero, matching the SRB flags set above.
  ior.IOR_flags = 0xC508 | (bytes == 0 ? 0 : dataIn ? IORF_DATA_IN : IORF_DATA_OUT);
  ior.IOR_xfer_count = bytes;
  ior.IOR_buffer_ptr = data;
  ior.IOR_vol_designtr = dcb->DCB_drive_lttr_equiv;
  ior.IOR_srb = srb;
  MrwDrp.DRP_ilb->ILB_int_io_criteria_rtn(iop);
  IOS_SendCommand(&ior, dcb);
  // Both statuses are read before FreeScsiIop releases the packet that holds the SRB and the IOR.
  r.SrbStatus = srb->SrbStatus;
  r.IorStatus = ior.IOR_status;
  FreeScsiIop(iop, dcb);
  return r;
}

// Counts are in 2048-byte blocks, so a count of 3 asks for 6144 bytes. The request is always
// synchronous, with the caller's flags added.
uint16_t SendBlockRequest(vxd::DCB* dcb, uint16_t function, uint32_t start, uint32_t count, void* buffer,
                          uint32_t flags) {
  IOP* iop = NewIop(dcb, 0);
  if (iop == nullptr) return IORS_ERROR_DESIGNTR;
  IOR& ior = iop->IOP_ior;
  ior.IOR_func = function;
  ior.IOR_flags = IORF_SYNC_COMMAND | flags;
  ior.IOR_start_addr[0] = start;
  ior.IOR_xfer_count = count * 2048;
  ior.IOR_buffer_ptr = buffer;
  ior.IOR_vol_designtr = dcb->DCB_drive_lttr_equiv;
  MrwDrp.DRP_ilb->ILB_int_io_criteria_rtn(iop);
  IOS_SendCommand(&ior, dcb);
  uint16_t status = ior.IOR_status;
  FreeScsiIop(iop, dcb);
  return status;
}

Sent ReadBlocks(vxd::DCB* dcb, uint32_t block, uint32_t count, std::vector<uint8_t>* out, bool read12) {
  // The buffer is prefilled with 0xA5, so bytes the read did not deliver can be recognised.
  out->assign(size_t(count) * 2048, 0xA5);
  std::vector<uint8_t> cdb(read12 ? 12 : 10, 0);
  cdb[0] = read12 ? 0xA8 : 0x28;
  // The block goes big-endian into bytes 2-5, so block 0x12345 gives 00 01 23 45. READ(10) has
  // room for only a 16-bit count, in bytes 7-8.
  for (int i = 0; i < 4; ++i) cdb[2 + i] = uint8_t(block >> (24 - 8 * i));
  if (read12)
    for (int i = 0; i < 4; ++i) cdb[6 + i] = uint8_t(count >> (24 - 8 * i));
  else
    cdb[7] = uint8_t(count >> 8), cdb[8] = uint8_t(count);
  return SendCdb(dcb, cdb, out->data(), uint32_t(out->size()));
}

// Scans the port log for READ(10) and READ(12); other opcodes, and CDBs too short for their
// opcode, are skipped. Example: 28 00 00 00 10 00 00 00 02 00 yields {0x1000, 2}.
std::vector<std::pair<uint32_t, uint32_t>> DriveReads() {
  std::vector<std::pair<uint32_t, uint32_t>> reads;
  for (auto& r : vxd::testing::PortLog()) {
    if (r.Cdb.size() >= 10 && r.Cdb[0] == 0x28) reads.emplace_back(Be(&r.Cdb[2], 4), Be(&r.Cdb[7], 2));
    if (r.Cdb.size() >= 12 && r.Cdb[0] == 0xA8) reads.emplace_back(Be(&r.Cdb[2], 4), Be(&r.Cdb[6], 4));
  }
  return reads;
}

}  // namespace pelkod::testing
