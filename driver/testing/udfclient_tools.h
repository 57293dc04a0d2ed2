// The black-box tools of the udfclient package, run from tests and
// benchmarks to make foreign volumes.
#pragma once

#include <string>

namespace udfdrv::testing {

bool HaveTool(const char* name);
// Runs a shell command; its output and error output.
std::string Shell(const std::string& command);
// The name udfclient gives the image's volume (the one entry of its "/"),
// empty when it cannot read the image.
std::string UdfclientVolume(const std::string& image);
// Runs udfclient's commands (separated by "\n") in the image's volume,
// writing allowed; udfclient's output.
std::string UdfclientWrite(const std::string& image, const std::string& commands);

}  // namespace udfdrv::testing
