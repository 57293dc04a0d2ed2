// A drive letter, 'A' to 'Z', valid by construction. It is made once, where a
// letter comes in (an argument, a dialog's text, a device name, a drive map
// entry), and compared and printed as it is from then on: no layer upper-cases
// it again. Anything that is not a letter makes the empty letter.
#pragma once

#include <string_view>

class CDriveLetter {
 public:
  constexpr CDriveLetter() = default;

  static constexpr CDriveLetter From(char c) {
    CDriveLetter letter;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') letter.value_ = c;
    return letter;
  }
  // The first character of a text such as "e", "E:" or "e:\".
  static constexpr CDriveLetter FromText(std::string_view text) {
    return text.empty() ? CDriveLetter() : From(text.front());
  }

  constexpr bool IsValid() const { return value_ != 0; }
  constexpr explicit operator bool() const { return IsValid(); }
  // The letter upper-case, or 0 for the empty letter.
  constexpr char Char() const { return value_; }

  friend constexpr bool operator==(CDriveLetter a, CDriveLetter b) { return a.value_ == b.value_; }
  friend constexpr bool operator!=(CDriveLetter a, CDriveLetter b) { return a.value_ != b.value_; }

 private:
  char value_ = 0;
};

// Whether two letters as the drive lists and programs pass them name the same
// drive (either may be lower-case; a non-letter names none).
constexpr bool SameDrive(char a, char b) {
  const CDriveLetter x = CDriveLetter::From(a);
  return x.IsValid() && x == CDriveLetter::From(b);
}
