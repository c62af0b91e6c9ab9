// A small JSON reader for the proxy's parameters: one object, its members' values kept as text.
#include "proxy/proxy_parameters.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace varnok::isolation {
namespace {

// Turns the JSON text of one object into ProxyParameters, refusing anything that does not fit with
// a message in error. A cursor moves forward over borrowed text, and parse_proxy_parameters uses
// it to read a key, a colon and the raw extent of the value. member then picks the meaning by key
// and reads that raw slice again, through a fresh cursor or through number. The slices are views
// into the caller's text, which must outlive the parse; what ends up in the result is copied.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void blanks() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    bool take(char c) {
        blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool at_end() {
        blanks();
        return at_ == text_.size();
    }
    // Gives a zero character at the end of the text, which skip_value then turns into a failure
    // because no token follows.
    char peek() {
        blanks();
        return at_ < text_.size() ? text_[at_] : '\0';
    }

    // A string at the cursor, decoded (\uXXXX with surrogate pairs to UTF-8).
    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
            // negative there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                    if (!unicode(out)) return false;
                    break;
                default: return false;
            }
        }
        return false;
    }

    // Any value at the cursor, skipped; its text is [start, cursor).
    bool value(std::string_view& raw) {
        blanks();
        const std::size_t start = at_;
        if (!skip_value(0)) return false;
        // Blanks before the value are already passed and skip_value stops right after it, so the
        // slice has none at either end; number relies on that.
        raw = text_.substr(start, at_ - start);
        return true;
    }

private:
    bool hex4(std::uint32_t& out) {
        if (at_ + 4 > text_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return false;
            out = out * 16 + static_cast<std::uint32_t>(d);
        }
        return true;
    }
    bool unicode(std::string& out) {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        // A high surrogate followed by another escape must pair with a low one. For D83D then
        // DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
        if (cp >= 0xD800 && cp < 0xDC00 && at_ + 2 <= text_.size() && text_[at_] == '\\' && text_[at_ + 1] == 'u') {
            at_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return true;
    }
    bool skip_value(int depth) {
        // Bounds the recursion, so deeply nested input fails instead of exhausting the stack. The
        // outermost value is depth 0, so 65 nested arrays pass and a 66th is refused.
        if (depth > 64) return false;
        const char c = peek();
        std::string ignored;
        if (c == '"') return string(ignored);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at_;
            if (take(close)) return true;
            do {
                // Only objects have a key and colon before each value; strings are decoded into a
                // throwaway just to find their end.
                if (c == '{' && (!string(ignored) || !take(':'))) return false;
                if (!skip_value(depth + 1)) return false;
            } while (take(','));
            return take(close);
        }
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' && text_[at_] != ' ' &&
               text_[at_] != '\t' && text_[at_] != '\n' && text_[at_] != '\r') {
            ++at_;
        }
        // An empty token is a failure, which is how a trailing comma as in [1,] is caught.
        return at_ > start;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Copies the slice because strtod needs a terminated string. The whole text must be consumed, so
// 5x fails, as does a quoted 5; infinities and NaN are refused too, so callers need only check the
// range.
bool number(std::string_view raw, double& out) {
    const std::string copy(raw);
    char* end = nullptr;
    out = std::strtod(copy.c_str(), &end);
    return !copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(out);
}

// Stores one member by its key. A repeated key overwrites the earlier value, and an unknown one is
// an error, so a misspelt name is not silently ignored.
bool member(const std::string& key, std::string_view raw, ProxyParameters& out, std::string& error) {
    Reader value(raw);
    if (key == "library" || key == "node_type") {
        std::string& target = key == "library" ? out.library : out.node_type;
        if (!value.string(target) || !value.at_end()) {
            error = "'" + key + "' must be a text";
            return false;
        }
    } else if (key == "parameters") {
        // An object is kept exactly as written, while a string is replaced by its decoded content,
        // so {"a":1} can be given directly or as a string with escaped quotes.
        out.parameters = std::string(raw);
        if (value.peek() == '"' && (!value.string(out.parameters) || !value.at_end())) {
            error = "'parameters' is not valid JSON";
            return false;
        }
    } else if (key == "call_timeout_s") {
        if (!number(raw, out.call_timeout_s) || out.call_timeout_s < 0) {
            error = "'call_timeout_s' must be a number of seconds, 0 or more";
            return false;
        }
    } else if (key == "restart") {
        std::string mode;
        if (!value.string(mode) || !value.at_end() || (mode != "never" && mode != "on-crash")) {
            error = "'restart' must be \"never\" or \"on-crash\"";
            return false;
        }
        out.restart_on_crash = mode == "on-crash";
    } else if (key == "ring_mib") {
        double mib = 0;
        // The floor comparison refuses fractions such as 1.5, and the range is checked before the
        // cast. The shift turns MiB into bytes: 64 becomes 67108864.
        if (!number(raw, mib) || mib < 1 || mib > 65536 || mib != std::floor(mib)) {
            error = "'ring_mib' must be a whole number from 1 to 65536";
            return false;
        }
        out.ring_bytes = static_cast<std::uint64_t>(mib) << 20;
    } else {
        error = "unknown member '" + key + "'";
        return false;
    }
    return true;
}

}  // namespace

// Members that are absent keep whatever the caller had in out. On failure out may already hold the
// members read before the error, so it should be used only when this returns true. A null json is
// read as empty text and refused.
bool parse_proxy_parameters(const char* json, ProxyParameters& out, std::string& error) {
    Reader reader(json == nullptr ? "" : json);
    if (!reader.take('{')) {
        error = "expected a JSON object";
        return false;
    }
    if (!reader.take('}')) {
        do {
            std::string key;
            std::string_view raw;
            // Runs after each comma too, so a comma before the closing brace fails here for want
            // of a key.
            if (!reader.string(key) || !reader.take(':') || !reader.value(raw)) {
                error = "not valid JSON";
                return false;
            }
            if (!member(key, raw, out, error)) {
                return false;
            }
        } while (reader.take(','));
        if (!reader.take('}')) {
            error = "not valid JSON";
            return false;
        }
    }
    if (!reader.at_end()) {
        error = "text after the JSON object";
        return false;
    }
    // Checked after all members, since they may come in any order; an empty string counts as not
    // given.
    if (out.library.empty() || out.node_type.empty()) {
        error = "'library' and 'node_type' are required";
        return false;
    }
    return true;
}

}  // namespace varnok::isolation
