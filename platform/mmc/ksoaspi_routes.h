// For tests: KsoAspi sends the emulated drives' commands through its SG_IO
// path, to the device node `node` names for each letter (a fake device of the
// test answers there); nullptr ends it.
#pragma once

#include <string>

namespace ostrel::mmc {

void SetEmulatedDriveNodes(std::string (*node)(char letter));

}  // namespace ostrel::mmc
