// Linked into a test binary, this sends every emulated drive's commands
// through KsoAspi's SG_IO path to a fake device node that the drive answers,
// so the binary's tests run once more through that path.
#include "../ksoaspi_routes.h"
#include "sg_shim.h"

namespace {

// The fake system lives as long as the process: descriptors opened through
// it may be closed at any time until the end.
const bool g_routed = [] {
  ostrel::mmc::SetSgSystem(new ostrel::mmc::testing::CSgShim);
  ostrel::mmc::SetEmulatedDriveNodes([](char letter) { return std::string("/dev/sgshim-") + letter; });
  return true;
}();

}  // namespace
