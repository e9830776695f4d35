// Blocking peers and waits for the control-socket tests.
#pragma once

#include <platform/tunnel_control/frame.hpp>
#include <platform/tunnel_control/protocol.hpp>

#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace sarn::platform {
// Readable failures.
inline void PrintTo(const TunnelStatus& s, std::ostream* os) {
  nlohmann::json j;
  tunnel_control::putStatus(j, s);
  *os << j.dump();
}
inline void PrintTo(const IdentifiedStatus& s, std::ostream* os) {
  *os << s.identifier << " ";
  // The cast-free call picks the TunnelStatus overload above, so a status prints as the same JSON
  // alone or after its identifier.
  PrintTo(s.status, os);
}
}  // namespace sarn::platform

namespace sarn::platform::tunnel_control::test {

using namespace std::chrono_literals;

using sarn::testing::eventually;

// The zeroed struct and a copy limit one byte short of the array keep sun_path null-terminated.
inline sockaddr_un unixAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A blocking client speaking raw frames.
class RawPeer {
 public:
  // `closed` covers a recv error as well as an orderly end of stream, and `timeout` covers a
  // failing poll. `badLength` means the decoder rejected the bytes.
  enum class Read { frame, closed, timeout, badLength };

  // A failed connect does not throw; it shows in connected(), which a test has to check itself.
  explicit RawPeer(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto addr = unixAddress(path);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Takes a connected descriptor (a daemon's end).
  explicit RawPeer(int connectedFd) : fd_(connectedFd), connected_(true) {}
  // Setting the source's descriptor to -1 keeps its destructor from closing the socket that now
  // belongs here. Decoder and queued frames come along, so input already received is not lost.
  RawPeer(RawPeer&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), decoder_(o.decoder_), frames_(std::move(o.frames_)) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // send may accept a part of the bytes, so the loop drops what was taken and goes on.
  // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
  // test program.
  bool sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(const nlohmann::json& j) { return sendRaw(*encodeFrame(j.dump())); }
  // Closes the sending half; replies can still be read.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next frame; `closed` when the daemon closed the connection first.
  Read read(std::string& out, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Queued frames are served before the socket is touched, since one recv can complete several.
    // The deadline is fixed once, so bytes trickling in do not extend the limit.
    while (frames_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::timeout;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Read::timeout;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return Read::closed;
      if (!decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)), frames_)) return Read::badLength;
    }
    out = std::move(frames_.front());
    frames_.erase(frames_.begin());
    return Read::frame;
  }
  // The next frame as JSON; fails the test when none comes.
  nlohmann::json readJson(std::chrono::milliseconds limit = 5000ms) {
    std::string text;
    const auto r = read(text, limit);
    EXPECT_EQ(r, Read::frame) << "no frame arrived";
    // EXPECT_EQ does not leave the function, and parsing the empty text would throw; the caller
    // gets a null JSON value instead.
    if (r != Read::frame) return nullptr;
    return nlohmann::json::parse(text);
  }
  // True when the daemon closes the connection without sending anything more.
  bool closedUnanswered(std::chrono::milliseconds limit = 5000ms) {
    std::string text;
    // A timeout or a bad length returns false without recording a failure here; an unexpected
    // frame does both.
    const auto r = read(text, limit);
    if (r == Read::frame) ADD_FAILURE() << "unexpected frame: " << text;
    return r == Read::closed;
  }
  // One request, its reply.
  nlohmann::json call(nlohmann::json request, std::chrono::milliseconds limit = 5000ms) {
    if (!send(request)) return nullptr;
    return readJson(limit);
  }

 private:
  int fd_;
  bool connected_ = false;
  FrameDecoder decoder_;
  std::vector<std::string> frames_;
};

}  // namespace sarn::platform::tunnel_control::test
