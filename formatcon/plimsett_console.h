// The console program's standard streams: one flushed line per message, and
// words read from standard input.
#pragma once

#include <cstdio>
#include <string>

namespace plimsett {

class CConsole {
 public:
  CConsole(FILE* in, FILE* out, FILE* err) : in_(in), out_(out), err_(err) {}
  void Line(const std::string& text);
  void ErrorLine(const std::string& text);
  // The next word (blank-separated); false at the end of input.
  bool ReadWord(std::string& word);
  // Asks `lines` until the answer is Y, y, N or n. True for yes; the end of
  // input counts as no, so a closed input never loops.
  bool AskYesNo(std::initializer_list<const char*> lines);

 private:
  FILE* in_;
  FILE* out_;
  FILE* err_;
};

}  // namespace plimsett
