// Small helpers of the user-side engine.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

inline uint32_t RoundUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) & (0u - alignment); }
inline uint32_t RoundDown(uint32_t value, uint32_t alignment) { return value & (0u - alignment); }

// Double-byte code page text: a byte above 0x80 starts a two-byte character.
inline bool IsDbcsLeadByte(uint8_t b) { return b > 0x80; }
// The character at the cursor (lead byte in the high half), the cursor moved past it.
uint16_t ReadDbcsChar(const char*& cursor);
uint16_t PeekDbcsChar(const char* cursor);
void PutDbcsChar(char*& cursor, uint16_t character);

// Without leading and trailing blanks, tabs and line ends.
std::string Trim(const std::string& text);
// The token from `position` up to the first separator, trimmed; returns the
// position after the separator (text.size() at the end).
size_t NextToken(const std::string& text, size_t position, std::string& token, const char* separators = " \t\r\n");
// From the last '.' of the name on, or "".
std::string FileExtension(const std::string& name);
// Up to and including the last slash or backslash.
std::string DirectoryPart(const std::string& path);
std::string FileTitle(const std::string& path, bool withExtension);
// The Windows folder followed by "\System32\" on the NT family, else "\System\".
std::string SystemFolder(const std::string& windowsFolder);
// Loads the library and calls DllRegisterServer (or DllUnregisterServer);
// true when it returns 0.
bool RegisterServer(const std::string& library, bool registerServer);
// An INI value "a b c" packed as c << 16 | b << 8 | a (each as a byte);
// `fallback` when the value is empty or missing.
uint32_t ReadVersionTriple(const std::string& iniPath, const std::string& section, const std::string& key,
                           uint32_t fallback);
// Deletes every file and folder inside `folder`, then the folder. Links are
// removed, never followed.
bool RemoveDirectoryTree(const std::string& folder);
