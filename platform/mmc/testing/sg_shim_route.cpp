// Linked into a test binary, this sends every emulated drive's commands
// through KsoAspi's SG_IO path to a fake device node that the drive answers,
// so the binary's tests run once more through that path.
#include "../ksoaspi_routes.h"
#include "sg_shim.h"

namespace {

struct CRouteThroughSgIo {
  CRouteThroughSgIo() {
    ostrel::mmc::SetSgSystem(&shim);
    ostrel::mmc::SetEmulatedDriveNodes([](char letter) { return std::string("/dev/sgshim-") + letter; });
  }
  ostrel::mmc::testing::CSgShim shim;
};

CRouteThroughSgIo g_route;

}  // namespace
