// The one error type host code throws: a message text and the Python exception type it becomes.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace varnok {

enum class ErrorKind { runtime_error, type_error, buffer_error };

class HostError : public std::exception {
public:
    explicit HostError(std::string text, ErrorKind kind = ErrorKind::runtime_error)
        : text_(std::move(text)), kind_(kind) {}

    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }
    ErrorKind kind() const noexcept { return kind_; }

private:
    std::string text_;
    ErrorKind kind_;
};

// Thrown where an interpreter call failed and its exception, already set, must reach the caller
// unchanged. Carries nothing: the interpreter holds the error.
struct PythonErrorAlreadySet {};

}  // namespace varnok
