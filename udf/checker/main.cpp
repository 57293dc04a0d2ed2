// udfcheck <image> [--start N] [--vrs] [--vat-block N]: checks a UDF image
// and prints what it finds; exit code 0 when the image is sound.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "udfcheck.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: udfcheck <image> [--start N] [--vrs] [--vat-block N]\n");
    return 2;
  }
  udfcheck::CheckOptions options;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--start" && i + 1 < argc) options.SessionStart = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--vat-block" && i + 1 < argc) options.VatBlock = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--vrs") options.RequireVrs = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(argv[1], options);
  std::printf("UDF revision %04x, label \"%s\", %u files, %u directories\n", r.Revision,
              r.LogicalVolumeIdentifier.c_str(), r.Files, r.Directories);
  for (const std::string& name : r.RootNames) std::printf("  /%s\n", name.c_str());
  for (const std::string& e : r.Errors) std::printf("error: %s\n", e.c_str());
  std::printf("%s\n", r.Ok() ? "OK" : "FAILED");
  return r.Ok() ? 0 : 1;
}
