// UTF-8 and UTF-16 conversions for the Windows calls that take or give wide texts.
#pragma once

#include <string>

namespace varnok::host {

// The UTF-16 form of a NUL-terminated UTF-8 text; false (with GetLastError set) when the text is
// not valid UTF-8.
bool to_utf16(const char* text, std::wstring& wide);

// The UTF-8 form of `length` UTF-16 units at `text` (-1: up to its NUL); empty when it has none.
std::string to_utf8(const wchar_t* text, int length = -1);

}  // namespace varnok::host
