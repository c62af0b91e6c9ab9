// UTF-8 validation, \xHH escapes, JSON string bodies and tab-separated report lines.
#include "tools/plugin_check/text.hpp"

#include <cstdio>

namespace plugin_check {
namespace {

// Length of the valid UTF-8 sequence starting at `at`, or 0 when the byte there starts none.
std::size_t sequence_length(const unsigned char* s, std::size_t at, std::size_t length) noexcept {
    const unsigned char c = s[at];
    if (c < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) low = 0xA0;   // no overlong three-byte forms
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) low = 0x90;   // no overlong four-byte forms
        if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (at + need >= length) {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char next = s[at + i];
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_utf8(const char* bytes, std::size_t length) noexcept {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    for (std::size_t at = 0; at < length;) {
        const std::size_t n = sequence_length(s, at, length);
        if (n == 0) {
            return false;
        }
        at += n;
    }
    return true;
}

std::string printable(const std::string& text) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = sequence_length(s, at, text.size());
        // A backslash is doubled only where it would read as the start of an escape, so that
        // Windows paths keep their single separators.
        const bool escape_like = s[at] == '\\' && at + 1 < text.size() && s[at + 1] == 'x';
        if (n == 0 || s[at] < 0x20 || s[at] == 0x7F || escape_like) {
            char escaped[8];
            if (escape_like) {
                out += "\\\\";
            } else {
                std::snprintf(escaped, sizeof escaped, "\\x%02X", s[at]);
                out += escaped;
            }
            ++at;
            continue;
        }
        out.append(text, at, n);
        at += n;
    }
    return out;
}

std::string json_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string report_line(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        line += i == 0 ? "" : "\t";
        line += fields[i];
    }
    return line;
}

std::vector<std::string> split_report_line(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

}  // namespace plugin_check
