#include "format_messages.h"

#include <afxwin.h>

#include <cstdio>

#include "drive/error_codes.h"

namespace {

// Sense byte 2 -> string id; a value without a row has no text.
struct SenseText {
  uint8_t SenseByte;
  UINT Id;
};
constexpr SenseText kSenseTexts[] = {
    {0x00, 159}, {0x01, 160}, {0x02, 161}, {0x03, 162}, {0x04, 163}, {0x05, 164}, {0x06, 165},
    {0x08, 166}, {0x09, 167}, {0x0B, 168}, {0x0D, 169}, {0x0E, 170}, {0xE0, 177},
};

// printf into a string from a catalog format; the catalog text is data, so
// only the one conversion list of each message is ever passed.
template <typename... Args>
std::string Formatted(const std::string& format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format.c_str(), args...);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format.c_str(), args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

// A catalog format must hold exactly the conversions the program passes: a
// translated catalog is outside input and may not choose what printf reads.
bool ConversionsAre(const std::string& format, const std::string& expected) {
  std::string found;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::string("0123456789-+ #.").find(format[j]) != std::string::npos) ++j;
    while (j < format.size() && (format[j] == 'l' || format[j] == 'h')) ++j;
    if (j >= format.size()) return false;
    found += format[j];
    i = j;
  }
  return found == expected;
}

std::string CatalogFormat(UINT id, const char* fallback, const std::string& conversions) {
  std::string format = LoadText(id);
  return ConversionsAre(format, conversions) ? format : std::string(fallback);
}

}  // namespace

std::string LoadText(UINT id) {
  CString s;
  s.LoadString(id);
  return s.GetString();
}

std::string DriveErrorText(DWORD code) {
  if (IsSourceLineError(code))
    return Formatted(std::string("%s %08x"), LoadText(IDS_MEDIUM_ERROR).c_str(), static_cast<unsigned>(code & 0xFFFFFF));
  const uint8_t senseByte = static_cast<uint8_t>(code >> 16);
  std::string text;
  for (const SenseText& row : kSenseTexts)
    if (row.SenseByte == senseByte) text = LoadText(row.Id);
  const std::string format = CatalogFormat(IDS_SENSE_FORMAT, "%s\n SK=0x%02X ASC=0x%02X ASCQ=0x%02X ", "sXXX");
  return Formatted(format, text.c_str(), static_cast<unsigned>(senseByte), static_cast<unsigned>((code >> 8) & 0xFF),
                   static_cast<unsigned>(code & 0xFF));
}

std::string VerifyErrorText(const VerifyError& error) {
  if (error.Kind != VerifyError::kReadFailure) return LoadText(IDS_UNKNOWN_ERROR);
  const std::string format = CatalogFormat(
      IDS_VERIFY_ERROR, "The Disc has an error found at %d\n verification will be terminated\nThe error code is:0x%08lx",
      "dx");
  return Formatted(format, static_cast<int>(error.Block), static_cast<unsigned long>(error.Code));
}
