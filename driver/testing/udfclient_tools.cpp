/*
 * Drives the udfclient tools through the shell. Shell runs a command with its error output merged
 * and returns everything it printed. UdfclientVolume lists the image's root to learn the volume's
 * name. UdfclientWrite prefixes a command script with a cd into that volume and runs udfclient
 * with writing allowed.
 */
#include "udfclient_tools.h"

#include <cstdio>
#include <cstdlib>

namespace udfdrv::testing {

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::string UdfclientVolume(const std::string& image) {
  std::string out = Shell("printf 'ls\\nquit\\n' | timeout 60 udfclient -b 2048 '" + image + "'");
  const std::string listing = "Directory listing of /\n";
  size_t at = out.find(listing);
  if (at == std::string::npos) return {};
  size_t end = out.find('\n', at + listing.size());
  // The name is the last space-separated word on the line that follows the listing header.
  size_t begin = out.rfind(' ', end) + 1;
  return out.substr(begin, end - begin);
}

std::string UdfclientWrite(const std::string& image, const std::string& commands) {
  return Shell("printf 'cd " + UdfclientVolume(image) + "\\n" + commands + "\\nquit\\n' | timeout 300 udfclient -b 2048 -W '" +
               image + "'");
}

}  // namespace udfdrv::testing
