// udfcheck: checks a UDF image and prints what it finds; exit code 0 when the
// image is sound.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "udfcheck.h"

namespace {

// Printed to stdout for --help, and to stderr after the reason for any command-line fault.
const char kUsage[] =
    "usage: udfcheck IMAGE [--start N] [--vrs] [--vat-block N]\n"
    "\n"
    "Checks the UDF file system in IMAGE (a disc image file) independently of the\n"
    "builder that wrote it, and prints its revision, label, files and the faults\n"
    "it finds.\n"
    "\n"
    "  --start N      the session begins at block N (default 0)\n"
    "  --vrs          require the volume recognition sequence\n"
    "  --vat-block N  the virtual allocation table of a write-once disc is at block N\n"
    "  --help         this text\n"
    "\n"
    "Exit codes: 0 the image is sound, 1 faults were found, 2 the command line is wrong.\n";

// Returning 2 lets each parsing fault end main with return Usage(...), giving the exit code the
// usage text promises.
int Usage(const char* problem) {
  std::fprintf(stderr, "udfcheck: %s\n%s", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  udfcheck::CheckOptions options;
  const char* image = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Base 0 takes decimal, 0x hex or leading-0 octal. A --start or --vat-block given as the last
    // argument has no value, so it falls through to the leading-dash test and is reported as an
    // unknown option.
    if (a == "--start" && i + 1 < argc) options.SessionStart = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--vat-block" && i + 1 < argc) options.VatBlock = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--vrs") options.RequireVrs = true;
    else if (a.rfind("-", 0) == 0) return Usage(("unknown option " + a).c_str());
    else if (image) return Usage("one image at a time");
    else image = argv[i];
  }
  // Checked only after every argument is parsed, so --help anywhere still wins over a missing
  // image.
  if (!image) return Usage("no image given");
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(image, options);
  std::printf("UDF revision %04x, label \"%s\", %u files, %u directories\n", r.Revision,
              r.LogicalVolumeIdentifier.c_str(), r.Files, r.Directories);
  for (const std::string& name : r.RootNames) std::printf("  /%s\n", name.c_str());
  for (const std::string& e : r.Errors) std::printf("error: %s\n", e.c_str());
  // Errors past the checker's cap appear as a single counting line.
  if (r.ErrorsLeftOut) std::printf("error: %s\n", r.LeftOutLine().c_str());
  std::printf("%s\n", r.Ok() ? "OK" : "FAILED");
  // Exit code 0 when Ok(), 1 otherwise, as the usage text lists.
  return r.Ok() ? 0 : 1;
}
