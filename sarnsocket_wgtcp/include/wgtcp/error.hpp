// Text errors of the WireGuard-over-TCP engine: a message and optionally the error that caused it.
// full() joins the chain outermost first with ": "; short_text() is the outermost message alone.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace wgtcp {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const std::string& short_text() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  std::string full() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
      out += ": ";
      out += c->message_;
    }
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or an Error (std::expected is not in C++20).
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace wgtcp
