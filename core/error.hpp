// The one error type host code throws: a fixed message text, the detail that goes beside it, and
// the kind of Python exception it becomes.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace varnok::host {

enum class ErrorKind { runtime_error, type_error, buffer_error };

class HostError : public std::exception {
public:
    explicit HostError(std::string text, ErrorKind kind = ErrorKind::runtime_error)
        : text_(std::move(text)), kind_(kind) {}
    // `detail` says why in terms the user can act on; it never changes the text itself and
    // reaches Python as an exception note.
    HostError(std::string text, std::string detail, ErrorKind kind = ErrorKind::runtime_error)
        : text_(std::move(text)), detail_(std::move(detail)), kind_(kind) {}

    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }
    const std::string& detail() const noexcept { return detail_; }
    ErrorKind kind() const noexcept { return kind_; }

private:
    std::string text_;
    std::string detail_;
    ErrorKind kind_;
};

}  // namespace varnok::host
