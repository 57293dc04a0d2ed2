// The console program's texts.
#pragma once

namespace plimsett {

// Printed for any failed format step except a read failure in the verify step.
inline constexpr const char* kWriteError = "Write error!";                                       // 183
inline constexpr const char* kWarning = "Warning! All data on disc will be lost.";              // 227
// Asked after kWarning in a single yes/no question, and asked again after an answer that is
// neither yes nor no.
inline constexpr const char* kProceed = "Proceed with format(Y/N)?";                            // 228
inline constexpr const char* kStart = "Start formatting.";                                      // 229
// The label follows directly, with no space in between.
inline constexpr const char* kLabelIs = "Volume label is:";                                     // 230
// Each step line is printed as its step begins.
inline constexpr const char* kErasing = "Erasing disc...";                                      // 231
inline constexpr const char* kFormatting = "Formatting disc...";                                // 232
// Printed only once per run, even when the file system step comes more than once.
inline constexpr const char* kCreating = "Creating file system structures...";                  // 233
inline constexpr const char* kVerifying = "Verifying...";                                       // 234
// Printed only when every step succeeded.
inline constexpr const char* kComplete = "Format complete.";                                    // 235
inline constexpr const char* kAskMrw = "This drive supports MRW, Do you want to format this disc with MRW (Y/N)?";  // 236
inline constexpr const char* kInvalidDrive = "Invalid drive specification.";                    // 237
inline constexpr const char* kNoRecorder = "No recorder.";                                      // 238
// The drive letter and colon are placed in front with no space, as in "F:drive can't be
// formatted.".
inline constexpr const char* kCannotFormat = "drive can't be formatted.";                       // 239
inline constexpr const char* kNotReady = "Drive is not ready.";                                 // 240
inline constexpr const char* kNoDisc = "Disc not present.";                                     // 241
inline constexpr const char* kUnknownMedia = "Unknown media type.";                             // 242
// Also printed for discs that already hold data, and for a BD-R with too little room.
inline constexpr const char* kReadOnly = "Disc is read-only or write protected.";               // 243
inline constexpr const char* kInvalidParameter = "Invalid parameter - ";                        // 244
// Printed when the exclusive session cannot be admitted or begun and the volume is not out of
// reach.
inline constexpr const char* kAccessDenied = "Access denied.";                                  // 245
inline constexpr const char* kLabelNotText = "The label is not text in this system's character set.";
inline constexpr const char* kLabelTooLong = "The label is too long: a disc holds 126 characters, or 63 when any is not plain ASCII.";

// The tabs line up the option descriptions in one column.
inline constexpr const char* kUsage[] = {
    "Format a disc for use with Ostrel Disc",                        // 246
    "Plimsett volume [/L:label] [/V:version] [/F] [/Q]",             // 247
    " volume\t\tSpecifies the drive letter",                         // 248
    " /L:label\tSpecifies the volume label",                         // 249
    " /V:version\tSpecifies the udf version (1.50,2.00,2.50,2.60)",  // 250 and its list
    " /F\t\tPerforms a full format",                                 // 251
    " /Q\t\tPerforms a quick format",                                // 252
    " /M\t\tSpecifies format with mirror flag",                      // 253
};

}  // namespace plimsett
