// Test support: a counted UTF-16 string over a name the test owns, and the
// text of a counted string.
#pragma once

#include <string>

#include "nt/ntdef.h"

namespace udfdrv::testing {

struct Name {
  std::u16string text;
  UNICODE_STRING s;
  explicit Name(std::u16string t) : text(std::move(t)) {
    s.Buffer = text.data();
    s.Length = s.MaximumLength = static_cast<USHORT>(text.size() * 2);
  }
};

inline std::u16string Str(PCUNICODE_STRING s) { return std::u16string(s->Buffer, s->Length / 2); }

}  // namespace udfdrv::testing
