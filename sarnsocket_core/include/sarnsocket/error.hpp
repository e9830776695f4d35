// Errors inside the core: a kind and a text. Callers react to the kind (and to the type, for
// ctl::DialFailed), never to the text; the C interface turns them into "err:" texts.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace ss {

enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
};

class IoError : public std::runtime_error {
 public:
  IoError(ErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// The kind of a system or Asio error code (end of file becomes UnexpectedEof).
ErrorKind kind_of(const std::error_code& ec);
// An IoError carrying the code's kind and its message.
IoError io_error(const std::error_code& ec);

}  // namespace ss
