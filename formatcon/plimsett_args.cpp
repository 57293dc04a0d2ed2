/*
 * Turns the command line, without the program name, into PlimsettOptions. The first argument must
 * be a drive letter, alone or followed by a colon, and each later switch sets one field of the
 * format options. Any refusal prints the usage or an "Invalid parameter" line through CConsole and
 * returns false, possibly with the options half set, so a caller should act only on true. Labels
 * are checked with udf::CheckLabel here, so a label the disc cannot hold stops the run before any
 * drive work.
 */
#include "plimsett_args.h"

#include <cctype>
#include <cstring>

#include "plimsett_strings.h"
#include "unicode.h"

namespace plimsett {

namespace {

// Only these exact three strings count as help; "/help" falls to the invalid branch.
bool IsHelp(const char* a) { return !std::strcmp(a, "/H") || !std::strcmp(a, "/h") || !std::strcmp(a, "/?"); }
// Compares only the prefix's length, so "/L:" alone also matches and leaves an empty remainder.
bool HasPrefix(const char* a, const char* upper, const char* lower) {
  return !std::strncmp(a, upper, std::strlen(upper)) || !std::strncmp(a, lower, std::strlen(lower));
}

}  // namespace

void PrintUsage(CConsole& console) {
  for (const char* line : kUsage) console.Line(line);
}

bool ParseFormatArguments(int count, const char* const* args, PlimsettOptions& options, CConsole& console) {
  // Help is taken here only as the sole argument; after a volume it is caught inside the loop.
  if (count == 1 && IsHelp(args[0])) {
    PrintUsage(console);
    return false;
  }
  if (count < 1) {
    PrintUsage(console);
    return false;
  }
  const std::string volume = args[0];
  // A volume like "E:\\" (three characters) prints the usage alone, without the invalid-drive
  // line.
  if (volume.empty() || volume.size() > 2) {
    PrintUsage(console);
    return false;
  }
  // Casting to unsigned char keeps bytes above 127 from reaching isalpha as negative values; "EE"
  // and "1:" are refused here.
  if (!std::isalpha(static_cast<unsigned char>(volume[0])) || (volume.size() == 2 && volume[1] != ':')) {
    PrintUsage(console);
    console.Line("");
    console.Line(kInvalidDrive);
    return false;
  }
  // "E" becomes "E:", while "e:" is kept as given, with no change of case.
  options.Volume = volume.size() == 1 ? volume + ":" : volume;

  // Kind, label and version may each appear once; /M may repeat.
  bool kindGiven = false, labelGiven = false, versionGiven = false;
  // Returns false so each branch can end with `return invalid(a)`.
  auto invalid = [&](const char* a) {
    console.Line(std::string(kInvalidParameter) + a);
    return false;
  };
  for (int i = 1; i < count; ++i) {
    const char* a = args[i];
    if (!std::strcmp(a, "/F") || !std::strcmp(a, "/f") || !std::strcmp(a, "/Q") || !std::strcmp(a, "/q")) {
      if (kindGiven) return invalid(a);
      kindGiven = true;
      options.Format.FullFormat = a[1] == 'F' || a[1] == 'f';
    } else if (HasPrefix(a, "/L:", "/l:")) {
      if (labelGiven) return invalid(a);
      labelGiven = true;
      std::string label = a + 3;
      while (i + 1 < count && args[i + 1][0] != '/') label += std::string(" ") + args[++i];
      // An empty label is stored as one space, so "/L:" alone gives " ".
      options.Format.Label = label.empty() ? " " : label;
      // What the disc cannot hold is refused here, before the drive is touched.
      if (const udf::LabelFault fault = udf::CheckLabel(options.Format.Label.c_str()); fault != udf::LabelFault::None) {
        // The message repeats the switch as typed ("/L:" or "/l:") and the joined label, not the
        // one-space substitute.
        console.Line(std::string(kInvalidParameter) + std::string(a, 3) + label);
        console.Line(fault == udf::LabelFault::NotText ? kLabelNotText : kLabelTooLong);
        return false;
      }
    } else if (HasPrefix(a, "/V:", "/v:")) {
      // The position in this table becomes RevisionIndex: "/V:2.60" gives 3. Only exact strings
      // match, so "/V:2.5" is refused.
      static const char* const kVersions[] = {"1.50", "2.00", "2.50", "2.60"};
      int index = -1;
      for (int v = 0; v < 4; ++v)
        if (!std::strcmp(a + 3, kVersions[v])) index = v;
      // A second /V is refused even when its value is valid.
      if (versionGiven || index < 0) return invalid(a);
      versionGiven = true;
      options.Format.RevisionIndex = index;
    } else if (!std::strcmp(a, "/M") || !std::strcmp(a, "/m")) {
      options.Format.FullMirror = true;
    } else if (IsHelp(a)) {
      PrintUsage(console);
      return false;
    } else {
      return invalid(a);
    }
  }
  // Fields no switch named keep the values set by the PlimsettOptions constructor.
  return true;
}

}  // namespace plimsett
