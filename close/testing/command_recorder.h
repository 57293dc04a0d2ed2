// Every request the drive layer sends in Close's tests, recorded on its way to
// the emulated drive (the shared recorder wraps KsoAspiSendSrb).
#pragma once

#include "ostrel/mmc/send_recorder.h"

namespace close_test {
using ostrel::mmc::testing::ClearRecordedCommands;
using ostrel::mmc::testing::RecordedCommand;
using ostrel::mmc::testing::RecordedCommands;
}  // namespace close_test
