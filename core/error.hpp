// The one error type host code throws: the failure's identity, its fixed text, and the detail that goes beside it.
#pragma once

#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "core/error_texts.hpp"

namespace varnok::host {

class HostError : public std::exception {
public:
    // The fixed text of `id`. `detail` says why in terms the user can act on; it never changes the
    // text itself and reaches Python as an exception note.
    explicit HostError(ErrorId id, std::string detail = std::string())
        : HostError(id, std::string(error_text(id)), std::move(detail), 0) {}

    // The fixed text of `id` followed by `value`, for the texts that end in a name or a status.
    static HostError with_value(ErrorId id, const std::string& value, std::string detail = std::string()) {
        return HostError(id, error_text(id) + value, std::move(detail), 0);
    }

    // The same failure with `detail` in place of its own.
    HostError with_detail(std::string detail) const { return HostError(id_, text_, std::move(detail), 0); }

    const char* what() const noexcept override { return text_.c_str(); }
    ErrorId id() const noexcept { return id_; }
    ErrorKind kind() const noexcept { return error_entry(id_).kind; }
    const std::string& text() const noexcept { return text_; }
    // What follows the fixed text: empty for a text that stands alone.
    std::string value() const { return text_.substr(std::strlen(error_text(id_))); }
    const std::string& detail() const noexcept { return detail_; }

private:
    HostError(ErrorId id, std::string text, std::string detail, int) noexcept
        : id_(id), text_(std::move(text)), detail_(std::move(detail)) {}

    ErrorId id_;
    std::string text_;
    std::string detail_;
};

}  // namespace varnok::host
