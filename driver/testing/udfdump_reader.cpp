/*
 * Turns udfdump's verbose text into DumpedFile records. RunUdfdump runs the tool with its error
 * output merged and hands all of the text to ParseUdfdump, which reads it line by line. The first
 * root ICB line opens the root's record. A file-characteristics line starts a pending entry whose
 * ICB place and name follow on later lines, and the entry is kept once its name arrives if it is
 * live. Link count, length and time lines then fill whichever record is current, until the next
 * entry or a stream directory dump begins.
 */
#include "udfdump_reader.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace udfdrv::testing {

namespace {

bool Contains(const std::string& line, const char* what) { return line.find(what) != std::string::npos; }

// "... (2026 12 14 at 13:39:44.45.07.36)": seconds, then hundredths,
// hundreds of microseconds and microseconds.
DumpedTime ParseTime(const std::string& line) {
  DumpedTime t;
  size_t open = line.find('(');
  int centi = 0, hundreds = 0, micro = 0;
  if (open != std::string::npos)
    std::sscanf(line.c_str() + open, "(%d %d %d at %d:%d:%d.%d.%d.%d)", &t.Year, &t.Month, &t.Day, &t.Hour, &t.Minute,
                &t.Second, &centi, &hundreds, &micro);
  t.Microsecond = centi * 10000 + hundreds * 100 + micro;
  return t;
}

// Returns the last run of digits on the line, or 0 when it has none. A line made only of digits
// gets begin 0, because find_last_not_of returns npos and npos + 1 wraps to 0.
ULONG LastNumber(const std::string& line) {
  size_t end = line.find_last_of("0123456789");
  if (end == std::string::npos) return 0;
  size_t begin = line.find_last_not_of("0123456789", end) + 1;
  return static_cast<ULONG>(std::strtoul(line.substr(begin, end - begin + 1).c_str(), nullptr, 10));
}

// "File ICB at sector 4 within partion space 0 for 2048 bytes"
void ParsePlace(const std::string& line, DumpedFile* f) {
  size_t at = line.find("at sector ");
  size_t space = line.find("space ");
  // The numbers start right after "at sector " (10 characters) and "space " (6 characters). A part
  // missing from the line leaves its field as it was.
  if (at != std::string::npos) f->Block = static_cast<ULONG>(std::strtoul(line.c_str() + at + 10, nullptr, 10));
  if (space != std::string::npos)
    f->Partition = static_cast<USHORT>(std::strtoul(line.c_str() + space + 6, nullptr, 10));
}

}  // namespace

LONGLONG DumpedTime::AsNtTime() const {
  // Days from 1601-01-01 to the date (proleptic Gregorian calendar).
  auto daysFromCivil = [](long y, long m, long d) {
    // Counts years from March so the leap day ends the year. Eras are 400-year cycles of 146097
    // days, and (153*month+2)/5 gives the days before each shifted month.
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
  };
  // Subtracting the count for 1601-01-01 gives days since the NT epoch: 1601-01-02 is 1 day, or
  // 864000000000 units.
  long days = daysFromCivil(Year, Month, Day) - daysFromCivil(1601, 1, 1);
  LONGLONG seconds = LONGLONG(days) * 86400 + Hour * 3600 + Minute * 60 + Second;
  return seconds * 10000000 + LONGLONG(Microsecond) * 10;
}

bool HaveUdfdump() { return std::system("command -v udfdump >/dev/null 2>&1") == 0; }

std::vector<DumpedFile> RunUdfdump(const std::string& image) {
  std::string text;
  FILE* p = popen(("timeout 60 udfdump -b 2048 -u 4 -t '" + image + "' 2>&1").c_str(), "r");
  if (!p) return {};
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
  pclose(p);
  return ParseUdfdump(text);
}

std::vector<DumpedFile> ParseUdfdump(const std::string& text) {
  std::vector<DumpedFile> files;
  std::istringstream in(text);
  std::string line;
  DumpedFile* current = nullptr;
  bool pendingDirectory = false, pendingLive = false;
  DumpedFile pending;
  bool rootSeen = false;
  while (std::getline(in, line)) {
    if (Contains(line, "Rootdir ICB found") && !rootSeen) {
      rootSeen = true;
      files.emplace_back();
      current = &files.back();
      current->Directory = true;
      ParsePlace(line, current);
    } else if (Contains(line, "File characteristics")) {
      // Clearing current keeps the new entry's attribute lines, which may come before its name,
      // off the previous file. Because every push_back follows this reset, current never points
      // into files across a reallocation.
      current = nullptr;
      ULONG characteristics = static_cast<ULONG>(std::strtoul(line.c_str() + line.find("characteristics") + 15,
                                                              nullptr, 10));
      pendingDirectory = (characteristics & 2) != 0;
      pending = DumpedFile{};
      // Parents and deleted entries are not files of their own.
      pendingLive = (characteristics & (4 | 8)) == 0;
    } else if (Contains(line, "File ICB at sector")) {
      ParsePlace(line, &pending);
    } else if (Contains(line, "Filename `")) {
      size_t begin = line.find('`') + 1;
      size_t end = line.rfind('`');
      if (pendingLive && end > begin) {
        // Clearing the flag keeps a second name line from adding the same entry twice. An empty or
        // unclosed name is skipped.
        pendingLive = false;
        pending.Name.assign(line, begin, end - begin);
        pending.Directory = pendingDirectory;
        files.push_back(pending);
        current = &files.back();
      }
    } else if (current && Contains(line, "Link count")) {
      current->Links = LastNumber(line);
    } else if (current && Contains(line, "Information length")) {
      current->Length = LastNumber(line);
    } else if (current && Contains(line, "Access time")) {
      current->Access = ParseTime(line);
    } else if (current && Contains(line, "Modification time")) {
      current->Modification = ParseTime(line);
    } else if (current && Contains(line, "Creation time")) {
      current->Creation = ParseTime(line);
    } else if (Contains(line, "Streamdir dump")) {
      current = nullptr;
    }
  }
  return files;
}

}  // namespace udfdrv::testing
