// Name translation: every file identifier gets a long form (up to 255
// characters) and an 8.3 form, both derived deterministically; a changed
// name carries four hexadecimal digits of the CRC of the recorded d-string.
#include "reader.h"

namespace telvorax {
namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Flags control characters, DEL, the whole 0x80 to 0xFF range and the nine characters listed
// below. A character above 0xFF passes, so 0xE9 becomes '_' while a wider letter is kept.
bool Illegal(uint16_t c) {
  if (c < 0x20) return true;
  if (c >= 0x80 && c <= 0xFF) return true;
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return c == 0x7F;
  }
}

// Writes four digits, most significant first, and advances w. The caller must leave four free
// slots after w; a CRC of 0x1A2B gives "1A2B".
void AppendCrc(uint16_t* out, int& w, uint16_t crc) {
  for (int shift = 12; shift >= 0; shift -= 4) out[w++] = uint16_t(kHexDigits[(crc >> shift) & 0xF]);
}

}  // namespace

// The CRC covers the whole recorded d-string, compression ID byte included, not the decoded
// characters.
uint16_t NameCrc(const uint8_t* raw, uint32_t length) { return DescriptorCrc(raw, length); }

// Returns the character count, 0 for an empty string, and -1 for a compression ID other than 8 or
// 16. Decoding stops at the first zero character or at max. Under ID 16 each character is a
// big-endian byte pair.
int DecodeDString(const uint8_t* bytes, uint32_t length, uint16_t* out, int max) {
  if (length == 0) return 0;
  uint8_t id = bytes[0];
  int n = 0;
  if (id == 8) {
    for (uint32_t i = 1; i < length && n < max; ++i) {
      if (bytes[i] == 0) break;
      out[n++] = bytes[i];
    }
  } else if (id == 16) {
    // A trailing half character is not read.
    for (uint32_t i = 1; i + 1 < length && n < max; i += 2) {
      uint16_t c = uint16_t(bytes[i] << 8 | bytes[i + 1]);
      if (c == 0) break;
      out[n++] = c;
    }
  } else {
    return -1;
  }
  return n;
}

// Each run of illegal characters becomes one '_', output stops at 255, and trailing periods and
// blanks are cut. Any such change appends '#' and the four CRC digits. A period with one to five
// characters after it marks an extension; the last such period wins. That extension moves behind
// the digits, so "café.doc" gives "caf_", '#', digits, ".doc".
int LongForm(const uint16_t* in, int count, const uint8_t* raw, uint32_t rawLength, uint16_t* out, bool* changedOut) {
  bool changed = false;
  int w = 0, lastGood = 0, extIn = -1, extOut = -1;
  for (int i = 0; i < count; ++i) {
    uint16_t c = in[i];
    if (Illegal(c)) {
      changed = true;
      c = '_';
      while (i + 1 < count && Illegal(in[i + 1])) ++i;
    } else if (c == '.' && i + 1 < count && count - i - 1 <= 5) {
      extIn = i;
      extOut = w;
    }
    if (w < 255) {
      out[w++] = c;
      // lastGood is the length up to the last character that is neither a period nor a blank.
      if (c != '.' && c != ' ') lastGood = w;
    } else {
      changed = true;
    }
  }
  // Trimming also drops the extension, so "name. . " ends as "name", '#' and the digits with
  // nothing after them.
  if (w != lastGood) {
    w = lastGood;
    changed = true;
    extIn = -1;
  }
  if (changed) {
    uint16_t ext[5];
    int extLength = 0;
    if (extIn >= 0) {
      for (int i = extIn + 1; i < count && extLength < 5; ++i) {
        uint16_t c = in[i];
        if (Illegal(c)) {
          c = '_';
          while (i + 1 < count && Illegal(in[i + 1])) ++i;
        }
        ext[extLength++] = c;
      }
      // The base is cut at the extension's start and to 250 minus the extension length. A
      // 300-character name with no extension keeps 250 characters, then '#' and the digits.
      int limit = 250 - extLength < extOut ? 250 - extLength : extOut;
      if (w > limit) w = limit;
    } else if (w > 250) {
      w = 250;
    }
    out[w++] = '#';
    AppendCrc(out, w, NameCrc(raw, rawLength));
    if (extIn >= 0) {
      out[w++] = '.';
      for (int i = 0; i < extLength; ++i) out[w++] = ext[i];
    }
  }
  if (changedOut != nullptr) *changedOut = changed;
  return w;
}

// Upper-cases the name into a base of at most 8 and an extension of at most 3 characters. Any
// dropped blank, period or overflow, or forceChange, cuts the base to 4 and puts the CRC digits
// before the extension.
int ShortForm(const uint16_t* in, int count, const uint8_t* raw, uint32_t rawLength, uint16_t* out, bool* changedOut,
              bool forceChange) {
  // The last period followed by something other than periods and blanks.
  int lastPeriod = -1;
  // Only a period with a non-period, non-blank character after it counts, so "name. . " has no
  // extension.
  for (int i = count - 1; i >= 0 && lastPeriod < 0; --i) {
    if (in[i] != '.') continue;
    for (int k = i + 1; k < count; ++k)
      if (in[k] != '.' && in[k] != ' ') {
        lastPeriod = i;
        break;
      }
  }
  uint16_t base[8], ext[3];
  int baseLength = 0, extLength = 0;
  bool inExt = false, changed = forceChange;
  for (int i = 0; i < count; ++i) {
    uint16_t c = UniToUpper(in[i]);
    if (c == '.') {
      // A leading period, or one inside the extension, is dropped; if it was lastPeriod there is
      // no extension at all. So ".profile" gives the base PROFILE, cut to "PROF" plus the digits.
      if ((baseLength == 0 && !inExt) || inExt) {
        changed = true;
        if (i == lastPeriod) lastPeriod = -1;
        continue;
      }
      if (i != lastPeriod) {
        changed = true;
        continue;
      }
      inExt = true;
      continue;
    }
    if ((!inExt && baseLength == 8) || (inExt && extLength == 3) || c == ' ') {
      changed = true;
      // A full base jumps to lastPeriod. "archive.tar.gz" fills "ARCHIVET", skips to the last
      // period and keeps "GZ", giving "ARCH", digits, ".GZ".
      if (!inExt && baseLength == 8 && lastPeriod > i) i = lastPeriod - 1;  // go on with the extension
      continue;
    }
    // The run of illegal characters stops before a period, so an extension after it still starts.
    if (Illegal(c)) {
      changed = true;
      c = '_';
      while (i + 1 < count && Illegal(in[i + 1]) && in[i + 1] != '.') ++i;
    }
    if (inExt) ext[extLength++] = c;
    else base[baseLength++] = c;
  }
  int w = 0;
  if (changed && baseLength > 4) baseLength = 4;
  for (int i = 0; i < baseLength; ++i) out[w++] = base[i];
  if (changed) AppendCrc(out, w, NameCrc(raw, rawLength));
  if (extLength > 0) {
    out[w++] = '.';
    for (int i = 0; i < extLength; ++i) out[w++] = ext[i];
  }
  if (changedOut != nullptr) *changedOut = changed;
  return w;
}

// Compares at most 254 characters of each name through UniToUpper. The capped lengths must match,
// so two empty names are equal.
bool NamesEqual(const uint16_t* a, int aLength, const uint16_t* b, int bLength) {
  if (aLength > 254) aLength = 254;
  if (bLength > 254) bLength = 254;
  if (aLength != bLength) return false;
  for (int i = 0; i < aLength; ++i)
    if (UniToUpper(a[i]) != UniToUpper(b[i])) return false;
  return true;
}

void FcbForm(const uint16_t* in, int count, uint16_t* out) {
  for (int i = 0; i < 11; ++i) out[i] = ' ';
  out[11] = 0;
  int i = 0, w = 0;
  for (; i < count && in[i] != '.'; ++i) {
    if (in[i] == '*') {
      while (w < 8) out[w++] = '?';
    } else if (w < 8) {
      out[w++] = UniToUpper(in[i]);
    }
  }
  if (i < count && in[i] == '.') ++i;
  for (w = 8; i < count; ++i) {
    if (in[i] == '*') {
      while (w < 11) out[w++] = '?';
    } else if (w < 11) {
      out[w++] = UniToUpper(in[i]);
    }
  }
}

}  // namespace telvorax
