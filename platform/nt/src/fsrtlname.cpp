// Name expressions with the DOS wildcards, and the legal-character tables.
#include <vector>

#include "nt/fsrtl.h"

namespace {

constexpr UCHAR F = FSRTL_FAT_LEGAL, H = FSRTL_HPFS_LEGAL, N = FSRTL_NTFS_LEGAL, W = FSRTL_WILD_CHARACTER,
                O = FSRTL_OLE_LEGAL;
constexpr UCHAR ALL = F | H | N | O;

const UCHAR* BuildTable() {
  static UCHAR t[128];
  // Index 0 is legal nowhere, and the other control characters only in OLE names. The later loops
  // overwrite earlier entries, so the wildcards and separators keep only the bits set last.
  for (int c = 0; c < 32; ++c) t[c] = c ? O : 0;
  for (int c = 32; c < 128; ++c) t[c] = ALL;
  for (char c : {'+', ',', ';', '=', '[', ']'}) t[static_cast<UCHAR>(c)] = H | N | O;
  for (char c : {'*', '?'}) t[static_cast<UCHAR>(c)] = W;
  for (char c : {'"', '<', '>'}) t[static_cast<UCHAR>(c)] = W | O;
  for (char c : {'/', ':', '\\', '|'}) t[static_cast<UCHAR>(c)] = 0;
  return t;
}

struct Matcher {
  const WCHAR* E;
  size_t En;
  std::vector<WCHAR> Name;
  size_t LastDot;
  std::vector<signed char> Memo;  // -1 unknown

  bool At(size_t e, size_t n) {
    // Memo has one cell per pair of expression position and name position, with rows of
    // Name.size()+1 cells, so each state is matched at most once.
    signed char& m = Memo[e * (Name.size() + 1) + n];
    if (m < 0) m = Match(e, n) ? 1 : 0;
    return m == 1;
  }
  bool Match(size_t e, size_t n) {
    size_t end = Name.size();
    if (e == En) return n == end;
    WCHAR c = E[e];
    switch (c) {
      case u'*':
        // A '*' either stops here or swallows one more character while staying on the same
        // expression position.
        return At(e + 1, n) || (n < end && At(e, n + 1));
      case u'?':
        return n < end && At(e + 1, n + 1);
      case DOS_STAR:  // anything up to (not past) the name's last period
        // For the name a.b.c, LastDot is 3, so DOS_STAR can swallow a.b but never the final
        // period.
        return At(e + 1, n) || (n < end && n != LastDot && At(e, n + 1));
      case DOS_QM:  // one character; none at a period or at the end
        if (n == end || Name[n] == u'.') return At(e + 1, n);
        return At(e + 1, n + 1);
      case DOS_DOT:  // a period, or nothing at the end
        if (n < end && Name[n] == u'.') return At(e + 1, n + 1);
        return n == end && At(e + 1, n);
      default:
        return n < end && Name[n] == c && At(e + 1, n + 1);
    }
  }
};

}  // namespace

// The table is built once during static initialization and covers only the 128 ASCII codes.
const UCHAR* const FsRtlLegalAnsiCharacterArray = BuildTable();

BOOLEAN FsRtlDoesNameContainWildCards(PCUNICODE_STRING name) {
  for (USHORT i = 0; i < name->Length / sizeof(WCHAR); ++i)
    if (FsRtlIsUnicodeCharacterWild(name->Buffer[i])) return TRUE;
  return FALSE;
}

BOOLEAN FsRtlIsNameInExpression(PCUNICODE_STRING expression, PCUNICODE_STRING name, BOOLEAN ignoreCase,
                                const WCHAR* upcaseTable) {
  Matcher m;
  m.E = expression->Buffer;
  m.En = expression->Length / sizeof(WCHAR);
  m.Name.assign(name->Buffer, name->Buffer + name->Length / sizeof(WCHAR));
  // Only the name is upcased; the expression is compared as given, so it must already be upper
  // case for a case-blind match. The table is indexed by the full 16-bit character.
  if (ignoreCase)
    for (WCHAR& c : m.Name) c = upcaseTable ? upcaseTable[c] : RtlUpcaseUnicodeChar(c);
  m.LastDot = m.Name.size();
  // LastDot is the index of the last period, or the name's length when there is none, which lets
  // DOS_STAR run to the end.
  for (size_t i = m.Name.size(); i-- > 0;)
    if (m.Name[i] == u'.') {
      m.LastDot = i;
      break;
    }
  m.Memo.assign((m.En + 1) * (m.Name.size() + 1), -1);
  return m.At(0, 0);
}

BOOLEAN FsRtlIsFatDbcsLegal(STRING dbcsName, BOOLEAN wild, BOOLEAN path, BOOLEAN leadingBackslash) {
  const auto* s = reinterpret_cast<const UCHAR*>(dbcsName.Buffer);
  ULONG n = dbcsName.Length, i = 0;
  if (n == 0) return FALSE;
  if (s[0] == '\\') {
    if (!leadingBackslash) return FALSE;
    i = 1;
    // A lone backslash is the root and is legal.
    if (n == 1) return TRUE;
  }
  for (;;) {
    ULONG start = i;
    while (i < n && s[i] != '\\') i++;
    ULONG len = i - start;
    const UCHAR* c = s + start;
    // The . and .. components skip the 8.3 checks.
    bool dots = (len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.');
    if (!dots) {
      ULONG base = 0, ext = 0;
      bool inExt = false;
      for (ULONG k = 0; k < len; ++k) {
        UCHAR ch = c[k];
        if (ch == '.') {
          // A second period, or a leading one, makes the name illegal.
          if (inExt || k == 0) return FALSE;
          inExt = true;
          continue;
        }
        ULONG width = 1;
        // A lead byte takes its trail byte with it, unchecked against the table, and counts as two
        // bytes toward the 8 or 3.
        if (RtlIsLeadDbcsCharacter(ch)) {
          if (k + 1 >= len) return FALSE;
          width = 2;
          ++k;
        } else if (!FsRtlIsAnsiCharacterLegalFat(ch, wild)) {
          return FALSE;
        }
        (inExt ? ext : base) += width;
      }
      // The 8.3 limits are in bytes: ABCDEFGHI.TXT fails with a 9-byte base, and NAME. fails with
      // an empty extension.
      if (base == 0 || base > 8 || ext > 3 || (inExt && ext == 0)) return FALSE;
      if (c[len - 1] == ' ') return FALSE;
    }
    // Without path, a second component is refused; a doubled backslash fails through base == 0,
    // and a trailing one fails below.
    if (i >= n) return TRUE;
    if (!path) return FALSE;
    i++;  // past the backslash
    if (i >= n) return FALSE;
  }
}
