/*
 * Implements a string class over a std::string member s_, with formatting, slicing, searching,
 * trimming, case change, replacement and direct buffer access. Format and AppendFormat both go
 * through FormatV, which measures the output first and then writes it. Index and count arguments
 * are clamped into range instead of being rejected, and searches report "not found" as -1.
 * GetBuffer and GetBufferSetLength expose s_'s storage for writing, and ReleaseBuffer then cuts s_
 * back to the length that was written.
 */
#include "ostrel/ui/cstring.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "ostrel/ui/cwinapp.h"

// A null argument compares as the empty string, in both this method and CompareNoCase.
int CString::Compare(LPCTSTR s) const { return std::strcmp(s_.c_str(), s ? s : ""); }
int CString::CompareNoCase(LPCTSTR s) const { return strcasecmp(s_.c_str(), s ? s : ""); }

void CString::FormatV(LPCTSTR format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // With a null buffer and size 0, vsnprintf only reports the length it needs. It works on a copy
  // because a va_list can be walked once, and args is still needed for the real write below.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative length means formatting failed, so the string is emptied.
  if (n < 0) {
    s_.clear();
    return;
  }
  // Holds one extra byte for the terminator that vsnprintf always writes; it is cut off again
  // below. For example, "%02d" with 5 gives n = 2, a 3-byte buffer, and "05".
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  s_ = std::move(out);
}

void CString::Format(LPCTSTR format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void CString::AppendFormat(LPCTSTR format, ...) {
  // Formats into a temporary because FormatV replaces s_, which would discard the existing text.
  CString tail;
  va_list args;
  va_start(args, format);
  tail.FormatV(format, args);
  va_end(args);
  s_ += tail.s_;
}

BOOL CString::LoadString(UINT id) {
  std::string text;
  // On failure s_ keeps its previous value.
  if (!ostrel::ui::LoadResourceString(id, &text)) return FALSE;
  s_ = text;
  return TRUE;
}

CString CString::Left(int count) const {
  // Left(99) on a 31-character string returns the whole string.
  count = std::clamp(count, 0, GetLength());
  return CString(s_.substr(0, static_cast<size_t>(count)));
}
CString CString::Right(int count) const {
  count = std::clamp(count, 0, GetLength());
  // The clamp keeps count no larger than size, so the subtraction cannot wrap.
  return CString(s_.substr(s_.size() - static_cast<size_t>(count)));
}
CString CString::Mid(int first) const { return Mid(first, GetLength()); }
CString CString::Mid(int first, int count) const {
  first = std::clamp(first, 0, GetLength());
  // Count is limited to what remains after first. Mid(40) on 31 characters sets first to 31 and
  // count to 0, giving "".
  count = std::clamp(count, 0, GetLength() - first);
  return CString(s_.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}
int CString::Find(char c, int start) const {
  // A start equal to the length is allowed; the search then simply finds nothing.
  if (start < 0 || start > GetLength()) return -1;
  size_t p = s_.find(c, static_cast<size_t>(start));
  return p == std::string::npos ? -1 : static_cast<int>(p);
}
int CString::Find(LPCTSTR sub, int start) const {
  if (!sub || start < 0 || start > GetLength()) return -1;
  size_t p = s_.find(sub, static_cast<size_t>(start));
  return p == std::string::npos ? -1 : static_cast<int>(p);
}
int CString::ReverseFind(char c) const {
  size_t p = s_.rfind(c);
  return p == std::string::npos ? -1 : static_cast<int>(p);
}
CString& CString::TrimLeft() {
  size_t i = 0;
  while (i < s_.size() && std::isspace(static_cast<unsigned char>(s_[i]))) ++i;
  s_.erase(0, i);
  return *this;
}
CString& CString::TrimRight() {
  while (!s_.empty() && std::isspace(static_cast<unsigned char>(s_.back()))) s_.pop_back();
  return *this;
}
CString& CString::Trim() { return TrimRight().TrimLeft(); }
CString& CString::MakeUpper() {
  for (char& c : s_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return *this;
}
CString& CString::MakeLower() {
  for (char& c : s_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return *this;
}
int CString::Replace(LPCTSTR from, LPCTSTR to) {
  // An empty pattern would match at every position without end, so it replaces nothing.
  if (!from || !*from) return 0;
  std::string f(from), t(to ? to : "");
  int count = 0;
  // The search resumes after the inserted text, so a replacement that contains the pattern (such
  // as "a" to "aa") is not scanned again.
  for (size_t p = s_.find(f); p != std::string::npos; p = s_.find(f, p + t.size())) {
    s_.replace(p, f.size(), t);
    ++count;
  }
  return count;
}
int CString::Replace(char from, char to) {
  int count = 0;
  for (char& c : s_)
    if (c == from) {
      c = to;
      ++count;
    }
  return count;
}

LPTSTR CString::GetBuffer(int minLength) {
  // The buffer only grows here, never shrinks; the new bytes are zero.
  if (minLength > GetLength()) s_.resize(static_cast<size_t>(minLength));
  return s_.data();
}
LPTSTR CString::GetBufferSetLength(int length) {
  s_.resize(static_cast<size_t>(std::max(length, 0)));
  return s_.data();
}
void CString::ReleaseBuffer(int newLength) {
  // A negative length means "up to the first NUL". After "short" is written into a 64-byte buffer,
  // this gives 5. std::min keeps the string from growing.
  if (newLength < 0) newLength = static_cast<int>(std::strlen(s_.c_str()));
  s_.resize(static_cast<size_t>(std::min(newLength, GetLength())));
}
