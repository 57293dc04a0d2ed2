// OEM code page tables of the run-time library.
#pragma once

extern const unsigned short kCp437ToUnicode[256];
extern const unsigned short kCp932Single[256];
extern const unsigned char kCp932LeadBytes[];
extern const unsigned kCp932LeadByteCount;
extern const unsigned short kCp932Double[][189];
