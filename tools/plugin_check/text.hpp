// Text helpers of the checker: UTF-8 validation, printable forms of plugin texts, JSON strings, report lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plugin_check {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const char* bytes, std::size_t length) noexcept;
inline bool is_utf8(const std::string& text) noexcept { return is_utf8(text.data(), text.size()); }

// `text` with every byte that is not part of valid UTF-8, and every control character, written
// as \xHH, and a backslash before an x doubled: safe on one report line and in a JSON string.
std::string printable(const std::string& text);

// The body of a JSON string for a printable text.
std::string json_escape(const std::string& text);

// One line of the child's report: fields joined by tabs (fields are printable, so hold no tab).
std::string report_line(const std::vector<std::string>& fields);
std::vector<std::string> split_report_line(const std::string& line);

}  // namespace plugin_check
