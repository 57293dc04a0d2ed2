/*
 * Reports a drive as held whenever IsDriveFree says it is not.
 */
#include "drive_hold.h"

#include "drive_session.h"

namespace udfhost {

bool DriveHeldByAnotherProgram(char letter) { return !IsDriveFree(letter); }

}  // namespace udfhost
