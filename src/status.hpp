#pragma once

// The outcome of an operation that can fail with an input/output error.
//
// Errors travel up unchanged to the process entry, which prints
// "Error: <message>" and exits with status 1. A value type, safe to copy
// between threads.

#include <string>
#include <utility>

namespace kmi {

class Status {
 public:
  static Status success() { return Status(); }
  static Status failure(std::string message) { return Status(std::move(message), false); }

  bool ok() const { return ok_; }
  // The error's description; empty on success.
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  Status(std::string message, bool ok) : message_(std::move(message)), ok_(ok) {}

  std::string message_;
  bool ok_ = true;
};

}  // namespace kmi
