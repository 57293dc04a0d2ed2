// Parsing dialog templates of the resource catalog.
#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

#include "ostrel/ui/cdialog.h"
#include "ui_core.h"

namespace ostrel::ui {
namespace {

// Maps each style name a template may use to its bits; the map is built on the first call.
// WS_EX_CLIENTEDGE is accepted but maps to 0, so naming it sets nothing.
const std::map<std::string, DWORD>& StyleNames() {
  static const std::map<std::string, DWORD> names = {
      {"WS_OVERLAPPED", WS_OVERLAPPED}, {"WS_POPUP", WS_POPUP}, {"WS_CHILD", WS_CHILD},
      {"WS_VISIBLE", WS_VISIBLE}, {"WS_DISABLED", WS_DISABLED}, {"WS_CAPTION", WS_CAPTION},
      {"WS_BORDER", WS_BORDER}, {"WS_DLGFRAME", WS_DLGFRAME}, {"WS_VSCROLL", WS_VSCROLL},
      {"WS_HSCROLL", WS_HSCROLL}, {"WS_SYSMENU", WS_SYSMENU}, {"WS_THICKFRAME", WS_THICKFRAME},
      {"WS_GROUP", WS_GROUP}, {"WS_TABSTOP", WS_TABSTOP}, {"WS_MINIMIZEBOX", WS_MINIMIZEBOX},
      {"WS_MAXIMIZEBOX", WS_MAXIMIZEBOX}, {"WS_OVERLAPPEDWINDOW", WS_OVERLAPPEDWINDOW},
      {"DS_MODALFRAME", DS_MODALFRAME}, {"DS_SETFONT", DS_SETFONT}, {"DS_CENTER", DS_CENTER},
      {"BS_PUSHBUTTON", BS_PUSHBUTTON}, {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON}, {"BS_CHECKBOX", BS_CHECKBOX},
      {"BS_AUTOCHECKBOX", BS_AUTOCHECKBOX}, {"BS_RADIOBUTTON", BS_RADIOBUTTON}, {"BS_3STATE", BS_3STATE},
      {"BS_AUTO3STATE", BS_AUTO3STATE}, {"BS_GROUPBOX", BS_GROUPBOX}, {"BS_AUTORADIOBUTTON", BS_AUTORADIOBUTTON},
      {"SS_LEFT", SS_LEFT}, {"SS_CENTER", SS_CENTER}, {"SS_RIGHT", SS_RIGHT}, {"SS_ICON", SS_ICON},
      {"SS_SUNKEN", SS_SUNKEN}, {"ES_LEFT", ES_LEFT}, {"ES_MULTILINE", ES_MULTILINE},
      {"ES_AUTOVSCROLL", ES_AUTOVSCROLL}, {"ES_AUTOHSCROLL", ES_AUTOHSCROLL}, {"ES_READONLY", ES_READONLY},
      {"CBS_SIMPLE", CBS_SIMPLE}, {"CBS_DROPDOWN", CBS_DROPDOWN}, {"CBS_DROPDOWNLIST", CBS_DROPDOWNLIST},
      {"CBS_SORT", CBS_SORT}, {"PBS_SMOOTH", PBS_SMOOTH}, {"WS_EX_CLIENTEDGE", 0},
  };
  return names;
}

// Splits a statement into tokens: quoted strings (kept with their quotes),
// words, and the separators "," and "|".
std::vector<std::string> Tokenize(const std::string& line, std::string* error) {
  // Returns an empty vector with *error set on an unclosed string. A blank line also returns empty
  // but leaves *error alone. Example: PUSHBUTTON "Go", 1|2 gives PUSHBUTTON, "Go (with its opening
  // quote only), ",", 1, "|", 2.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == ',' || c == '|') {
      out.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      // The token keeps the opening quote and drops the closing one; IsString and Unquote rely on
      // this.
      std::string s = "\"";
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          if (i < line.size() && line[i] == '"') {  // "" stands for a quote
            s += '"';
            ++i;
            continue;
          }
          closed = true;
          break;
        }
        // A backslash escapes the next character: \n and \t become newline and tab, and any other
        // character stands for itself, so \" puts a quote in without ending the string.
        if (d == '\\' && i < line.size()) {
          char e = line[i++];
          s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          continue;
        }
        s += d;
      }
      // Reached when the line ends inside a string, including after a trailing backslash.
      if (!closed) {
        *error = "unterminated string";
        return {};
      }
      out.push_back(s);
    } else {
      // A word runs until whitespace, a comma or a bar, so a quote inside a word has no special
      // meaning: abc"d is one token.
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != ',' && line[i] != '|')
        ++i;
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

bool IsString(const std::string& t) { return !t.empty() && t[0] == '"'; }

// Base 0 in strtol accepts decimal, 0x hexadecimal and leading-zero octal: "12" gives 12, "0x10"
// gives 16 and "010" gives 8.
bool ParseNumber(const std::string& t, int* value) {
  if (t.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 0);
  // end points past the last character read, so trailing text or no digits at all fails: "x1",
  // "5a" and "-" are refused.
  if (*end) return false;
  *value = static_cast<int>(v);
  return true;
}

// Reads the comma-separated fields of a statement (after its keyword).
std::vector<std::vector<std::string>> Fields(const std::vector<std::string>& tokens, size_t from) {
  // Starts with one empty field so the tokens before the first comma have a place. "1, 2" gives
  // [[1],[2]] and "A | B" gives [[A,|,B]]; a trailing comma gives an empty last field.
  std::vector<std::vector<std::string>> fields(1);
  for (size_t i = from; i < tokens.size(); ++i) {
    if (tokens[i] == ",")
      fields.emplace_back();
    else
      fields.back().push_back(tokens[i]);
  }
  // Only a statement with nothing after its keyword gets zero fields. ", x" keeps its empty first
  // field because there are two fields.
  if (fields.size() == 1 && fields[0].empty()) fields.clear();
  return fields;
}

// A style expression: names or numbers joined by "|", "NOT X" removes X.
bool ParseStyle(const std::vector<std::string>& field, DWORD base, DWORD* out, std::string* error) {
  // Starts from base so the defaults from a shorthand or CONTROL survive unless NOT removes them.
  // An empty field returns base unchanged.
  DWORD style = base;
  bool negate = false;
  for (const std::string& t : field) {
    // "|" is skipped rather than required, so "WS_BORDER WS_GROUP" also sets both bits.
    if (t == "|") continue;
    if (t == "NOT") {
      // NOT applies only to the next name or number: "NOT WS_VISIBLE | WS_GROUP" clears WS_VISIBLE
      // and sets WS_GROUP. A NOT at the end of the field does nothing.
      negate = true;
      continue;
    }
    DWORD bits;
    int number;
    auto it = StyleNames().find(t);
    if (it != StyleNames().end())
      bits = it->second;
    else if (ParseNumber(t, &number))
      bits = static_cast<DWORD>(number);
    else {
      *error = "unknown style " + t;
      return false;
    }
    if (negate)
      style &= ~bits;
    else
      style |= bits;
    negate = false;
  }
  *out = style;
  return true;
}

// One row per shorthand keyword: the class it creates, the style bits added on top of WS_CHILD |
// WS_VISIBLE, and whether a quoted text field comes first.
struct Shorthand {
  const char* className;
  DWORD style;
  bool hasText;
};

const std::map<std::string, Shorthand>& Shorthands() {
  static const std::map<std::string, Shorthand> table = {
      {"PUSHBUTTON", {"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, true}},
      {"DEFPUSHBUTTON", {"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, true}},
      {"AUTOCHECKBOX", {"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, true}},
      {"CHECKBOX", {"BUTTON", BS_CHECKBOX | WS_TABSTOP, true}},
      {"AUTORADIOBUTTON", {"BUTTON", BS_AUTORADIOBUTTON, true}},
      {"RADIOBUTTON", {"BUTTON", BS_RADIOBUTTON, true}},
      {"GROUPBOX", {"BUTTON", BS_GROUPBOX, true}},
      {"LTEXT", {"STATIC", SS_LEFT | WS_GROUP, true}},
      {"CTEXT", {"STATIC", SS_CENTER | WS_GROUP, true}},
      {"RTEXT", {"STATIC", SS_RIGHT | WS_GROUP, true}},
      {"EDITTEXT", {"EDIT", ES_LEFT | WS_BORDER | WS_TABSTOP, false}},
      {"COMBOBOX", {"COMBOBOX", CBS_DROPDOWNLIST | WS_TABSTOP, false}},
  };
  return table;
}

// Removes only the opening quote that Tokenize kept. A token that is not a string comes back
// unchanged, so a CONTROL class may be written with or without quotes.
std::string Unquote(const std::string& t) { return IsString(t) ? t.substr(1) : t; }

}  // namespace

RECT MapDialogUnits(int x, int y, int cx, int cy) {
  // Dialog units are quarters of the average character width and eighths of
  // the line height of the text the controls show.
  int baseX = 0, baseY = 0;
  CurrentBackend().DialogBaseUnits(&baseX, &baseY);
  auto h = [baseX](int v) { return v * baseX / 4; };
  auto v = [baseY](int u) { return u * baseY / 8; };
  // The right and bottom edges are mapped from x+cx and y+cy rather than from the size, and
  // integer division truncates each edge. With baseX 8 and baseY 16, x 10 and cx 20 give left 20
  // and right 60, and y 4 and cy 8 give top 8 and bottom 24.
  return RECT{h(x), v(y), h(x + cx), v(y + cy)};
}

// *out is reset before parsing, so a failed parse leaves a partial template. Errors read "line N:
// reason", except the final missing-SIZE check.
bool ParseDialogTemplate(const std::string& text, DialogTemplate* out, std::string* error) {
  *out = DialogTemplate{};
  // This default lasts only until a STYLE line, which replaces it because STYLE parses from base
  // 0.
  out->style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  std::string why;
  auto fail = [&](const std::string& reason) {
    *error = "line " + std::to_string(lineNo) + ": " + reason;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    auto tokens = Tokenize(line, &why);
    if (!why.empty()) return fail(why);
    // Lines starting with #, BEGIN and braces are skipped, and FONT and EXSTYLE statements are
    // skipped without checking their arguments. tokens[0] is never an empty string, so reading its
    // first character is in range.
    if (tokens.empty() || tokens[0][0] == '#' || tokens[0] == "BEGIN" || tokens[0] == "{" || tokens[0] == "}" ||
        tokens[0] == "FONT" || tokens[0] == "EXSTYLE")
      continue;
    const std::string& keyword = tokens[0];
    auto fields = Fields(tokens, 1);
    if (keyword == "CAPTION") {
      // CAPTION needs exactly one field holding one quoted token.
      if (fields.size() != 1 || fields[0].size() != 1 || !IsString(fields[0][0])) return fail("CAPTION needs a string");
      out->caption = Unquote(fields[0][0]);
    } else if (keyword == "SIZE") {
      // SIZE needs exactly two single-token numbers; they are written into cx and cy as they are
      // parsed.
      if (fields.size() != 2 || fields[0].size() != 1 || fields[1].size() != 1 ||
          !ParseNumber(fields[0][0], &out->cx) || !ParseNumber(fields[1][0], &out->cy))
        return fail("SIZE needs width, height");
    } else if (keyword == "STYLE") {
      if (fields.size() != 1 || !ParseStyle(fields[0], 0, &out->style, &why)) return fail(why.empty() ? "bad STYLE" : why);
    } else if (keyword == "CONTROL") {
      // CONTROL "text", id, "class", style, x, y, cx, cy
      if (fields.size() != 8) return fail("CONTROL needs text, id, class, style, x, y, width, height");
      DialogControlTemplate c;
      if (fields[0].size() != 1 || !IsString(fields[0][0])) return fail("CONTROL text must be a string");
      c.text = Unquote(fields[0][0]);
      if (fields[1].size() != 1 || !ParseNumber(fields[1][0], &c.id)) return fail("bad control id");
      if (fields[2].size() != 1) return fail("bad class");
      c.className = Unquote(fields[2][0]);
      // WS_CHILD | WS_VISIBLE is the base, so NOT WS_VISIBLE is how a template asks for a hidden
      // control.
      if (!ParseStyle(fields[3], WS_CHILD | WS_VISIBLE, &c.style, &why)) return fail(why);
      // The pointers let one loop fill x, y, cx and cy in that order from fields 4 to 7.
      int* coords[] = {&c.x, &c.y, &c.cx, &c.cy};
      for (int k = 0; k < 4; ++k)
        if (fields[4 + k].size() != 1 || !ParseNumber(fields[4 + k][0], coords[k])) return fail("bad rectangle");
      out->controls.push_back(c);
    } else if (auto sh = Shorthands().find(keyword); sh != Shorthands().end()) {
      // [ "text", ] id, x, y, cx, cy [, style]
      DialogControlTemplate c;
      c.className = sh->second.className;
      // k is the index of the id field: 1 when a text comes first, otherwise 0.
      size_t k = 0;
      if (sh->second.hasText) {
        if (fields.empty() || fields[0].size() != 1 || !IsString(fields[0][0])) return fail(keyword + " needs a text");
        c.text = Unquote(fields[0][0]);
        k = 1;
      }
      // Five or six fields must follow the text: id, x, y, width, height and an optional style.
      // PUSHBUTTON "x", 1, 2, 3 has only three after the text and fails here.
      if (fields.size() < k + 5 || fields.size() > k + 6) return fail(keyword + " needs id, x, y, width, height");
      if (fields[k].size() != 1 || !ParseNumber(fields[k][0], &c.id)) return fail("bad control id");
      int* coords[] = {&c.x, &c.y, &c.cx, &c.cy};
      for (int j = 0; j < 4; ++j)
        if (fields[k + 1 + j].size() != 1 || !ParseNumber(fields[k + 1 + j][0], coords[j])) return fail("bad rectangle");
      c.style = WS_CHILD | WS_VISIBLE | sh->second.style;
      // The optional style starts from the shorthand's own style, so NOT WS_TABSTOP removes the
      // tab stop the shorthand adds.
      if (fields.size() == k + 6 && !ParseStyle(fields[k + 5], c.style, &c.style, &why)) return fail(why);
      out->controls.push_back(c);
    } else {
      return fail("unknown statement " + keyword);
    }
  }
  // A template with no SIZE, or with a zero or negative size, is refused only after every line has
  // been read, so this error has no line number.
  if (out->cx <= 0 || out->cy <= 0) {
    *error = "the template has no SIZE";
    return false;
  }
  return true;
}

}  // namespace ostrel::ui
