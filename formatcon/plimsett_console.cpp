/*
 * Wraps three stdio streams for the console program. Line and ErrorLine write the text and a
 * newline, then flush, so a prompt is out before input is read. AskYesNo repeats its prompt lines,
 * reading words through ReadWord until one is a yes or no answer.
 */
#include "plimsett_console.h"

#include <cctype>

namespace plimsett {

void CConsole::Line(const std::string& text) {
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void CConsole::ErrorLine(const std::string& text) {
  std::fputs(text.c_str(), err_);
  std::fputc('\n', err_);
  std::fflush(err_);
}

bool CConsole::ReadWord(std::string& word) {
  word.clear();
  int c = std::fgetc(in_);
  while (c != EOF && std::isspace(c)) c = std::fgetc(in_);
  while (c != EOF && !std::isspace(c)) {
    // Words are cut at 256 characters, but the rest of the word is still read past.
    if (word.size() < 256) word.push_back(static_cast<char>(c));
    c = std::fgetc(in_);
  }
  return !word.empty();
}

bool CConsole::AskYesNo(std::initializer_list<const char*> lines) {
  std::string word;
  for (;;) {
    for (const char* line : lines) Line(line);
    // ReadWord gives an empty word only at the end of input, which ends the loop as a "no".
    if (!ReadWord(word)) return false;
    if (word == "Y" || word == "y") return true;
    if (word == "N" || word == "n") return false;
  }
}

}  // namespace plimsett
