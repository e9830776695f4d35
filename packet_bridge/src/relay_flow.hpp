// One direction of a TCP relay: through a pipe with splice(), or a buffer when no pipe can be had.
#pragma once

#include "runtime/unique_fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace sarn::bridge::detail {

constexpr size_t kRelayBuffer = 128 * 1024;

// A linear buffer: bytes are appended at the tail and taken from the head.
class Buffer {
 public:
  bool empty() const { return head_ == tail_; }
  size_t size() const { return tail_ - head_; }
  size_t space() const { return data_ ? kRelayBuffer - tail_ : kRelayBuffer; }
  uint8_t* tail() {
    if (!data_) data_ = std::make_unique<uint8_t[]>(kRelayBuffer);
    return data_.get() + tail_;
  }
  const uint8_t* head() const { return data_.get() + head_; }
  void produced(size_t n) { tail_ += n; }
  void consumed(size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  void append(std::span<const uint8_t> b) {
    std::memcpy(tail(), b.data(), b.size());
    produced(b.size());
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t head_ = 0, tail_ = 0;
};

// One direction of a relay. Bytes move through a pipe with splice(), never copied into the bridge;
// when no pipe can be had (descriptors running short) they go through a buffer instead.
class Flow {
 public:
  static constexpr size_t kPipeSize = 256 * 1024;

  void use_pipe() {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return;
    rd_ = UniqueFd(p[0]);
    wr_ = UniqueFd(p[1]);
    ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    const int cap = ::fcntl(p[1], F_GETPIPE_SZ);
    cap_ = cap > 0 ? static_cast<size_t>(cap) : 65536;
  }
  bool empty() const { return rd_ ? queued_ == 0 : buf_.empty(); }
  bool has_space() const { return rd_ ? queued_ < cap_ : buf_.space() > 0; }

  // Bytes that arrived before the relay started go first.
  void put(std::span<const uint8_t> b) {
    if (b.empty()) return;
    if (rd_) {
      ssize_t n = ::write(wr_.get(), b.data(), b.size());  // an empty pipe takes a SOCKS5 reply's tail
      if (n > 0) queued_ += static_cast<size_t>(n);
    } else {
      buf_.append(b);
    }
  }

  // Reads what `from` has; false on an error.
  bool fill(int from, bool& eof) {
    while (has_space()) {
      ssize_t n;
      if (rd_) {
        n = ::splice(from, nullptr, wr_.get(), nullptr, cap_ - queued_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) queued_ += static_cast<size_t>(n);
      } else {
        n = ::recv(from, buf_.tail(), buf_.space(), 0);
        if (n > 0) buf_.produced(static_cast<size_t>(n));
      }
      if (n > 0) continue;
      if (n == 0) {
        eof = true;
        return true;
      }
      return errno == EAGAIN || errno == EINTR;
    }
    return true;
  }

  // Writes what it holds to `to`; false on an error.
  bool drain(int to) {
    while (!empty()) {
      ssize_t n;
      if (rd_) {
        n = ::splice(rd_.get(), nullptr, to, nullptr, queued_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) queued_ -= static_cast<size_t>(n);
      } else {
        n = ::send(to, buf_.head(), buf_.size(), MSG_NOSIGNAL);
        if (n > 0) buf_.consumed(static_cast<size_t>(n));
      }
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    return true;
  }

 private:
  Buffer buf_;
  UniqueFd rd_, wr_;
  size_t queued_ = 0, cap_ = 0;
};

}  // namespace sarn::bridge::detail
