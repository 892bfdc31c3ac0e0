#pragma once

// The outcome of an operation that can fail: success, or an error of a kind
// with the text users see.
//
// The program's one error convention:
//   - Every operation that can fail returns a Status; a value it produces
//     goes to an out parameter (`Status open(path, std::unique_ptr<T>& out)`),
//     set only on success.
//   - `bool` and `std::optional` answer questions ("is it X?", "is there a
//     next one?") and never stand for a failure.
//   - An operating-system error keeps its code: the platform layer turns it
//     into a Status of kind kOs (os_error_status in platform/os.hpp); no
//     layer above it drops the code on the way up.
//   - A broken invariant is no error to report but a fault in the program:
//     internal_fault (platform/os.hpp) ends the process.
//
// Errors travel up unchanged to the process entry, which prints
// "Error: <message>" and exits with status 1. Code that reacts to an error
// looks at its kind (and, for an operating-system error, its code), never at
// its text, which is only for people. A value type, safe to copy between
// threads.

#include <string>
#include <utility>

namespace kmi {

enum class ErrorKind {
  kNone,          // success
  kOs,            // the operating system refused; os_code() says why
  kNotFound,      // a named thing (a program, a file) does not exist
  kInvalidInput,  // the caller's input cannot be used as it is
  kOutOfMemory,
  kTimedOut,      // a deadline passed before the operation finished
  kOther,
};

class Status {
 public:
  static Status success() { return Status(); }
  // An error of kind kOther.
  static Status failure(std::string message) {
    return Status(ErrorKind::kOther, 0, std::move(message));
  }
  static Status not_found(std::string message) {
    return Status(ErrorKind::kNotFound, 0, std::move(message));
  }
  static Status invalid_input(std::string message) {
    return Status(ErrorKind::kInvalidInput, 0, std::move(message));
  }
  static Status out_of_memory(std::string message) {
    return Status(ErrorKind::kOutOfMemory, 0, std::move(message));
  }
  static Status timed_out(std::string message) {
    return Status(ErrorKind::kTimedOut, 0, std::move(message));
  }
  // The operating-system error `code` (errno on POSIX, GetLastError on
  // Windows) with the system's description of it. Status knows nothing of
  // the system: the platform layer makes these (os_error_status in
  // platform/os.hpp writes "<system text> (os error <code>)").
  static Status os_error(int code, std::string message) {
    return Status(ErrorKind::kOs, code, std::move(message));
  }

  bool ok() const { return kind_ == ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  // The operating-system error code of a kOs error; 0 otherwise.
  int os_code() const { return os_code_; }
  // The error's description; empty on success.
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  Status(ErrorKind kind, int os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  ErrorKind kind_ = ErrorKind::kNone;
  int os_code_ = 0;
  std::string message_;
};

}  // namespace kmi
