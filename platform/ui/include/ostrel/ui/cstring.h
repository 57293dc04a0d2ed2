// CString: the class library's string of user-interface text (8-bit).
// Pass it to printf-style functions as (LPCTSTR)s or s.GetString().
#pragma once

#include <cstdarg>
#include <string>

#include "ostrel/ui/ui_defs.h"

// A narrow-character string for interface text: TCHAR is char and _T and TEXT leave literals
// unchanged, so every call here takes plain char text. CString keeps its text in one std::string
// member and every operation works on it; a null char pointer passed to a constructor, an
// assignment, a concatenation or an equality test counts as the empty string. The pointer from the
// LPCTSTR conversion or GetString points into that member, so it stays valid only until the string
// is changed or destroyed.
typedef char TCHAR;
typedef LPSTR LPTSTR;
typedef LPCSTR LPCTSTR;
#define _T(x) x
#define TEXT(x) x

class CString {
 public:
  CString() = default;
  CString(const char* s) : s_(s ? s : "") {}
  // Copies exactly `length` bytes, embedded zero bytes included, without stopping at a terminator;
  // a null pointer gives the empty string whatever the length.
  CString(const char* s, int length) : s_(s ? std::string(s, static_cast<size_t>(length)) : std::string()) {}
  // A repeat of zero or less gives the empty string, and CString('-', 3) is "---". The constructor
  // is not explicit, so a single char converts to a one-character CString.
  CString(char c, int repeat = 1) : s_(static_cast<size_t>(repeat > 0 ? repeat : 0), c) {}
  CString(const std::string& s) : s_(s) {}

  int GetLength() const { return static_cast<int>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  // std::string::at checks the index, so one outside 0..GetLength()-1 throws std::out_of_range;
  // SetAt and operator[] follow the same rule.
  char GetAt(int i) const { return s_.at(static_cast<size_t>(i)); }
  void SetAt(int i, char c) { s_.at(static_cast<size_t>(i)) = c; }
  char operator[](int i) const { return GetAt(i); }
  operator LPCTSTR() const { return s_.c_str(); }
  LPCTSTR GetString() const { return s_.c_str(); }
  const std::string& str() const { return s_; }

  CString& operator=(const char* s) { s_ = s ? s : ""; return *this; }
  CString& operator=(char c) { s_.assign(1, c); return *this; }
  CString& operator+=(const CString& o) { s_ += o.s_; return *this; }
  CString& operator+=(const char* s) { if (s) s_ += s; return *this; }
  CString& operator+=(char c) { s_ += c; return *this; }
  friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
  friend CString operator+(const CString& a, const char* b) { return CString(a.s_ + (b ? b : "")); }
  friend CString operator+(const char* a, const CString& b) { return CString((a ? a : "") + b.s_); }
  friend CString operator+(const CString& a, char c) { return CString(a.s_ + c); }
  friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }
  friend bool operator==(const CString& a, const char* b) { return a.s_ == (b ? b : ""); }
  friend bool operator!=(const CString& a, const CString& b) { return a.s_ != b.s_; }
  friend bool operator!=(const CString& a, const char* b) { return !(a == b); }
  // Byte-wise order of the underlying std::string, which is enough for ordered containers such as
  // std::map keys.
  friend bool operator<(const CString& a, const CString& b) { return a.s_ < b.s_; }

  int Compare(LPCTSTR s) const;
  int CompareNoCase(LPCTSTR s) const;
  void Format(LPCTSTR format, ...) __attribute__((format(printf, 2, 3)));
  void AppendFormat(LPCTSTR format, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(LPCTSTR format, va_list args);
  // Loads string `id` from the resource library in use, else the program's
  // own resources. False (and the string unchanged) when neither has it.
  BOOL LoadString(UINT id);

  CString Left(int count) const;
  CString Right(int count) const;
  CString Mid(int first) const;
  CString Mid(int first, int count) const;
  int Find(char c, int start = 0) const;
  int Find(LPCTSTR sub, int start = 0) const;
  int ReverseFind(char c) const;
  CString& TrimLeft();
  CString& TrimRight();
  CString& Trim();
  CString& MakeUpper();
  CString& MakeLower();
  int Replace(LPCTSTR from, LPCTSTR to);
  int Replace(char from, char to);

  // A writable buffer of at least `minLength` characters; ReleaseBuffer
  // takes the text back up to its terminator (or `newLength`).
  LPTSTR GetBuffer(int minLength = 0);
  LPTSTR GetBufferSetLength(int length);
  void ReleaseBuffer(int newLength = -1);

 private:
  std::string s_;
};
