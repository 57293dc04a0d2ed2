// telvorax: loads the Windows 9x UDF reader over the substitute for one
// emulated drive and lists or copies the files of its disc.
//   telvorax E: ls [DIR]        list a directory (long and 8.3 names, sizes)
//   telvorax E: get PATH FILE   copy a file of the disc to FILE
// With --mrw-filter first, the Mount Rainier filter PELKOD is started before
// the reader and the drive is a SCSI CD-ROM device, so a Mount Rainier disc
// in a drive without Mount Rainier support is read through it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel/mmc/drive_store.h"
#include "ostrel/vxd/ifsmgr.h"
#include "pelkod.h"
#include "telvorax.h"
#include "tree_image.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: telvorax [--mrw-filter] E: ls [DIR]\n"
               "       telvorax [--mrw-filter] E: get PATH FILE\n"
               "Mounts the disc of emulated drive E: with the Windows 9x UDF reader (read only)\n"
               "and lists a directory or copies one file out. --mrw-filter starts the Mount\n"
               "Rainier filter first (the drive then is a SCSI device).\n");
  return 2;
}

const char* ErrorText(int rc) {
  switch (rc) {
    case 2: return "file not found";
    case 3: return "path not found";
    case 5: return "access denied";
    case 600: return "the medium is gone or was changed";
    default: return "failed";
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool filter = argc > 1 && std::strcmp(argv[1], "--mrw-filter") == 0;
  if (filter) --argc, ++argv;
  if (argc < 3) return Usage();
  char letter = char(argv[1][0] & ~0x20);
  std::string command = argv[2];
  if (letter < 'A' || letter > 'Z' || (command != "ls" && command != "get") || (command == "get" && argc != 5))
    return Usage();
  // The filter starts at Device_Init, before the reader's dynamic load.
  if (filter && vxd::VMM_SystemControl(PELKOD_DDB, vxd::Device_Init)) {
    std::fprintf(stderr, "telvorax: the Mount Rainier filter did not start\n");
    return 1;
  }
  if (!vxd::VMM_LoadDynamicDevice(The_DDB)) {
    std::fprintf(stderr, "telvorax: the reader did not start\n");
    return 1;
  }
  if (!ostrel::mmc::FindDrive(letter)) {
    std::fprintf(stderr, "telvorax: there is no drive %c: (drivectl list shows the drives)\n", letter);
    return 1;
  }
  vxd::ios::DeviceOptions device;
  if (filter) device.BusType = 1, device.Atapi = false;
  vxd::DCB* dcb = vxd::ios::ConfigureDevice(letter, uint8_t(letter - 'A'), device);
  // The media check IOS makes at a new medium (the filter examines the disc
  // when one succeeds).
  uint16_t media = vxd::IORS_NOT_READY;
  for (int i = 0; i < 4 && media != vxd::IORS_SUCCESS; ++i) media = vxd::ios::SendSimpleRequest(dcb, vxd::IOR_MEDIA_CHECK_RESET);
  int rc = vxd::ifs::MountDrive(dcb);
  if (rc != 0) {
    if (media != vxd::IORS_SUCCESS)
      std::fprintf(stderr, "telvorax: %c: holds no disc, or the drive is not ready\n", letter);
    else if (rc == 600)
      std::fprintf(stderr, "telvorax: %c: cannot be mounted: no UDF 1.50 volume the reader can read (600)%s\n", letter,
                   filter ? "" : "; a Mount Rainier disc in a drive without Mount Rainier support is read with --mrw-filter");
    else
      std::fprintf(stderr, "telvorax: %c: cannot be mounted: %s (%d)\n", letter, ErrorText(rc), rc);
    std::fputs(vxd::testing::DebugTrace().c_str(), stderr);
    return 1;
  }
  vxd::testing::RunAppyTimeQueue();  // the shell's calls at application time
  vxd::VRP* vrp = dcb->DCB_vrp_ptr;
  if (command == "ls") {
    std::string dir = argc > 3 ? argv[3] : "";
    std::vector<telvorax::testing::Listed> entries;
    rc = telvorax::testing::List(vrp, dir + "/*", &entries);
    for (auto& e : entries)
      std::printf("%c %12llu  %-12s  %s\n", (e.Attributes & 0x10) ? 'd' : '-', (unsigned long long)e.Size,
                  e.ShortName.c_str(), e.LongName.c_str());
  } else {
    std::vector<uint8_t> data;
    rc = telvorax::testing::ReadWhole(vrp, argv[3], &data);
    if (rc == 0) {
      FILE* out = std::fopen(argv[4], "wb");
      // An empty file has no data to hand to fwrite (its buffer may be null).
      bool written = out != nullptr && (data.empty() || std::fwrite(data.data(), 1, data.size(), out) == data.size());
      if (out != nullptr && std::fclose(out) != 0) written = false;
      if (!written) {
        std::fprintf(stderr, "telvorax: cannot write %s: %s\n", argv[4], std::strerror(errno));
        rc = -1;
      }
    }
  }
  if (rc > 0) std::fprintf(stderr, "telvorax: %s (%d)\n", ErrorText(rc), rc);
  vxd::ioreq ir{};
  vxd::ifs::CallVolume(vrp, vxd::VFN_DISCONNECT, ir);
  vxd::testing::RunAppyTimeQueue();
  return rc == 0 ? 0 : 1;
}
