// Error values shared by every unit: failures travel as values, never as exceptions.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velkor {

// One failure: its message text and, where the failure came from the OS, the errno value so
// callers can tell "does not exist" apart from other failures.
struct Error {
    std::string message;
    int code = 0;  // errno, or 0 when the failure did not come from the OS

    const std::string& text() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that return nothing useful: holds either nothing or the Error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
    return std::unexpected<Error>(Error{std::move(message), code});
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The OS error for errno value `code`, written as "phrase: strerror text".
Error osError(const std::string& phrase, int code);

// "phrase: underlying text"; keeps the underlying OS code so isNotFound still works.
Error wrap(const std::string& phrase, const Error& err);

// True when the error (or the one it wraps) means the file or directory does not exist.
bool isNotFound(const Error& err);

inline Status ok() { return {}; }

}  // namespace velkor
