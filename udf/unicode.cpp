#include "unicode.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"

namespace udf {

namespace {

// Decodes UTF-8 (sequences of 1 to 6 bytes); false on a broken sequence.
bool DecodeUtf8(const char* text, std::vector<uint32_t>& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    uint8_t b = *p++;
    int more;
    uint32_t cp;
    if (b < 0x80) { cp = b; more = 0; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; more = 1; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; more = 2; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; more = 3; }
    else if ((b & 0xFC) == 0xF8) { cp = b & 0x03; more = 4; }
    else if ((b & 0xFE) == 0xFC) { cp = b & 0x01; more = 5; }
    else return false;
    for (int i = 0; i < more; ++i) {
      if ((*p & 0xC0) != 0x80) return false;  // also stops at the terminator
      cp = (cp << 6) | (*p++ & 0x3F);
    }
    out.push_back(cp);
  }
  return true;
}

// The system ANSI code page's place on this platform: the character set of
// the user's locale (LC_ALL, LC_CTYPE, LANG), as a program's arguments come
// in it. A locale of plain ASCII (C, POSIX, or one that is not installed)
// cannot say what a byte above 0x7F means; the text is then taken as UTF-8,
// as terminals and FLTK's windows give it. The label becomes UTF-16 units;
// false when it is not text of that set.
bool LocaleToUtf16(const char* text, std::vector<uint16_t>& out) {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  std::string codeset = locale != static_cast<locale_t>(0) ? nl_langinfo_l(CODESET, locale) : "ANSI_X3.4-1968";
  if (locale != static_cast<locale_t>(0)) freelocale(locale);
  if (codeset == "ANSI_X3.4-1968" || codeset == "ASCII") codeset = "UTF-8";
  iconv_t cd = iconv_open("UTF-16BE", codeset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in(text);
  std::vector<char> buffer(in.size() * 4 + 4);
  char* from = in.data();
  size_t fromLeft = in.size();
  char* to = buffer.data();
  size_t toLeft = buffer.size();
  const bool ok = iconv(cd, &from, &fromLeft, &to, &toLeft) != static_cast<size_t>(-1) && fromLeft == 0;
  iconv_close(cd);
  if (!ok) return false;
  const size_t bytes = buffer.size() - toLeft;
  for (size_t i = 0; i + 1 < bytes; i += 2)
    out.push_back(static_cast<uint16_t>(static_cast<uint8_t>(buffer[i]) << 8 | static_cast<uint8_t>(buffer[i + 1])));
  return true;
}

}  // namespace

bool LabelHasHighBytes(const char* label) {
  for (const char* p = label; *p != 0; ++p)
    if (static_cast<uint8_t>(*p) & 0x80) return true;
  return false;
}

LabelFault CheckLabel(const char* label) {
  if (!LabelHasHighBytes(label)) return std::strlen(label) > kMaxLabelBytes ? LabelFault::TooLong : LabelFault::None;
  std::vector<uint16_t> units;
  if (!LocaleToUtf16(label, units)) return LabelFault::NotText;
  return units.size() * 2 > kMaxLabelBytes ? LabelFault::TooLong : LabelFault::None;
}

void EncodeLabelDstring(uint8_t* field, const char* label, size_t n, uint32_t flags) {
  std::memset(field, 0, n);
  if (n < 2 || label == nullptr) return;

  // An over-long label is cut to what the field holds (never inside a
  // surrogate pair), as the 16-bit form always was.
  if ((flags & UDF_FLAG_LABEL_ANSI16) != 0) {
    std::vector<uint16_t> units;
    if (!LocaleToUtf16(label, units)) return;
    size_t count = std::min(units.size(), (n - 2) / 2);
    if (count > 0 && count < units.size() && (units[count - 1] & 0xFC00) == 0xD800) --count;
    field[0] = 16;
    for (size_t i = 0; i < count; ++i) {
      field[1 + 2 * i] = uint8_t(units[i] >> 8);
      field[2 + 2 * i] = uint8_t(units[i]);
    }
    field[n - 1] = uint8_t(1 + 2 * count);
    return;
  }

  std::vector<uint32_t> cps;
  if (!DecodeUtf8(label, cps)) return;
  bool wide = false;
  for (uint32_t cp : cps) {
    if (cp > 0xFFFF) return;  // outside what 16-bit CS0 can hold
    if (cp > 255) wide = true;
  }
  const size_t count = std::min(cps.size(), (n - 2) / (wide ? 2 : 1));
  field[0] = wide ? 16 : 8;
  uint8_t* out = field + 1;
  for (size_t i = 0; i < count; ++i) {
    if (wide) *out++ = uint8_t(cps[i] >> 8);
    *out++ = uint8_t(cps[i]);
  }
  field[n - 1] = uint8_t(1 + count * (wide ? 2 : 1));
}

}  // namespace udf
