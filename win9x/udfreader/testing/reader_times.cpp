// The times the reader reports, asked as the shell asks them: the volume's
// file-attribute call with its get-time sub-functions.
#include "reader_times.h"

#include "ostrel/vxd/ifsmgr.h"
#include "tree_image.h"

namespace telvorax::testing {

namespace {

int AskTime(vxd::VRP* vrp, const std::string& path, uint8_t sub, ReaderTime* out) {
  std::vector<uint8_t> parsed = vxd::ifs::ParsePath(path);
  vxd::ioreq ir{};
  ir.ir_ppath = reinterpret_cast<vxd::ParsedPath*>(parsed.data());
  ir.ir_flags = sub;
  int rc = vxd::ifs::CallVolume(vrp, vxd::VFN_FILEATTRIB, ir);
  out->Dos = ir.ir_dostime;
  out->Hundredths = ir.ir_options;
  return rc;
}

}  // namespace

ReaderFileTimes ReadFileTimes(const std::string& image, uint32_t blocks, const std::string& path) {
  ReaderFileTimes times;
  LoadedDrive drive = LoadReaderOver(image, blocks);
  times.Error = drive.MountError;
  if (times.Error == 0) {
    vxd::VRP* vrp = drive.Dcb->DCB_vrp_ptr;
    times.Error = AskTime(vrp, path, 8, &times.Created);
    if (times.Error == 0) times.Error = AskTime(vrp, path, 4, &times.Modified);
  }
  UnloadReader(drive);
  return times;
}

}  // namespace telvorax::testing
