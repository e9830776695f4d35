/*
 * Opens an encrypted carrier to an endpoint: TCP dial, HTTP upgrade, Noise handshake, then a
 * sealed hello. open_carrier wraps these steps in a deadline and returns the byte stream with its
 * session, which carrier_stream joins into one encrypted stream. Bytes that arrive behind the
 * upgrade reply already belong to the handshake, so they are put back in front of the stream.
 * Socket tuning for multiplexed carriers is best effort: its failures are logged or passed over
 * and do not stop the open.
 */
#include "sarnsocket/tunnel.hpp"

#include "sarnsocket/error.hpp"
#include "sarnsocket/hello.hpp"

#include "own_strand.hpp"

#include <runtime/log.hpp>
#include <runtime/utf8.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// GCC 12 misreports the coroutine frame's own operator delete in the open below as mismatched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ss::tunnel {
namespace {

constexpr const char* kTarget = "sarnsocket_core::tunnel";
constexpr std::string_view kAccept = "HTTP/1.1 101";
constexpr std::string_view kTerminator = "\r\n\r\n";

// Serves bytes that were read too early before reading from the inner stream again. Writes,
// shutdown and close pass straight through.
class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(std::vector<std::uint8_t> prefix, std::unique_ptr<ByteStream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    if (pos_ < prefix_.size() && !buffer.empty()) {
      // A read is answered from the prefix alone, even if the buffer has room left, so it does not
      // wait on the network while bytes are at hand.
      const std::size_t n = std::min(buffer.size(), prefix_.size() - pos_);
      std::memcpy(buffer.data(), prefix_.data() + pos_, n);
      pos_ += n;
      // Once used up, the prefix memory is released; size and position are then both 0, and later
      // reads go to the inner stream.
      if (pos_ == prefix_.size()) {
        prefix_.clear();
        prefix_.shrink_to_fit();
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await inner_->read_some(buffer);
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override { co_await inner_->write_all(data); }
  asio::awaitable<void> shutdown_write() override { co_await inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  std::vector<std::uint8_t> prefix_;
  std::size_t pos_ = 0;
  std::unique_ptr<ByteStream> inner_;
};

// "upgrade rejected: " + the first line of the text (no LF, no CR before it), or "<no response>".
std::string rejection(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Bytes that are not valid UTF-8 leave the text empty and so are reported as "<no response>".
  if (sarn::utf8::valid(bytes)) text.assign(bytes.begin(), bytes.end());
  if (text.empty()) return "upgrade rejected: <no response>";
  const auto lf = text.find('\n');
  // "HTTP/1.1 403 Forbidden\r\n..." yields "HTTP/1.1 403 Forbidden". Without a line feed the whole
  // text is taken.
  std::string line = text.substr(0, lf);
  if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
  return "upgrade rejected: " + line;
}

// Whether the bytes so far can still be the beginning of "HTTP/1.1 101".
bool may_accept(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), kAccept.size());
  // No bytes yet may come as a null pointer, which memcmp must not be given even for zero bytes.
  return n == 0 || std::memcmp(data.data(), kAccept.data(), n) == 0;
}

}  // namespace

std::string upgrade_request(std::string_view host, std::string_view path) {
  // The path must bring its own leading slash, since none is added.
  std::string s = "GET ";
  s.append(path).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  return s;
}

// Judges the bytes so far without consuming them. A result neither Accepted nor Rejected means
// that more bytes are needed; with ended set, or with the limit reached, the answer is final.
UpgradeReply parse_upgrade_reply(std::span<const std::uint8_t> data, bool ended) {
  UpgradeReply r;
  // Only the first kMaxUpgradeReply bytes count, so a terminator beyond them is not found.
  const auto view = data.first(std::min(data.size(), kMaxUpgradeReply));
  const auto it = std::search(view.begin(), view.end(), kTerminator.begin(), kTerminator.end());
  if (it != view.end()) {
    // Includes the blank line, so header_len points at the first byte of the next protocol.
    const auto header = view.first(static_cast<std::size_t>(it - view.begin()) + kTerminator.size());
    if (header.size() >= kAccept.size() && may_accept(header) && sarn::utf8::valid(header)) {
      r.state = UpgradeReply::State::Accepted;
      r.header_len = header.size();
    } else {
      r.state = UpgradeReply::State::Rejected;
      r.error = rejection(header);
    }
    return r;
  }
  const bool full = view.size() >= kMaxUpgradeReply;
  const bool has_lf = std::find(view.begin(), view.end(), std::uint8_t{'\n'}) != view.end();
  if (!may_accept(view)) {
    // Not an upgrade: answer as soon as the status line is complete.
    if (has_lf || ended || full) {
      r.state = UpgradeReply::State::Rejected;
      r.error = rejection(view);
    }
    return r;
  }
  if (ended) {
    r.state = UpgradeReply::State::Rejected;
    // Ending before the 12 status bytes are complete is a rejection quoting what came. Ending
    // later means an accepted status whose headers were cut off, hence the different kind.
    if (view.size() < kAccept.size()) {
      r.error = rejection(view);
    } else {
      r.kind = ErrorKind::UnexpectedEof;
      r.error = "upgrade reply ended inside its headers";
    }
    return r;
  }
  // The caller's buffer has no room left, so waiting for the terminator would be pointless.
  if (full) {
    r.state = UpgradeReply::State::Rejected;
    r.kind = ErrorKind::InvalidData;
    r.error = "upgrade reply headers longer than 1024 bytes";
  }
  return r;
}

// Reads until parse_upgrade_reply decides, then returns what followed the headers, often nothing.
// Those bytes must reach the next reader, or the Noise handshake loses its start.
asio::awaitable<std::vector<std::uint8_t>> read_upgrade_reply(ByteStream& io) {
  std::vector<std::uint8_t> buf(kMaxUpgradeReply);
  std::size_t have = 0;
  for (;;) {
    // The span is not empty here: a full buffer is settled by the parser in the previous round. A
    // read of 0 bytes is passed on as the end, which also forces a decision.
    const std::size_t n = co_await io.read_some({buf.data() + have, buf.size() - have});
    have += n;
    const auto r = parse_upgrade_reply({buf.data(), have}, n == 0);
    if (r.state == UpgradeReply::State::Accepted)
      co_return std::vector<std::uint8_t>(buf.begin() + static_cast<std::ptrdiff_t>(r.header_len),
                                          buf.begin() + static_cast<std::ptrdiff_t>(have));
    if (r.state == UpgradeReply::State::Rejected) throw IoError(r.kind, r.error);
  }
}

// With these values a silent peer is given up after about 105 seconds: 45 idle, then 4 probes 15
// seconds apart. The first option that fails is logged and the rest are skipped.
void set_carrier_keepalive(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  struct Opt {
    int level, name, value;
  };
  const Opt opts[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                      {IPPROTO_TCP, TCP_KEEPIDLE, 45},
                      {IPPROTO_TCP, TCP_KEEPINTVL, 15},
                      {IPPROTO_TCP, TCP_KEEPCNT, 4}};
  for (const auto& o : opts) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
      const std::error_code ec(errno, std::system_category());
      SARN_LOG_WARN(kTarget, "carrier keepalive not set: {}", ec.message());
      return;
    }
  }
}

namespace {
// The numbers of a /proc/sys file; empty when it cannot be read.
std::vector<long long> sysctl_numbers(const char* path) {
  std::vector<long long> out;
  if (FILE* f = std::fopen(path, "r")) {
    long long v = 0;
    while (std::fscanf(f, "%lld", &v) == 1) out.push_back(v);
    std::fclose(f);
  }
  return out;
}

// Explicit sizes above this buy nothing a carrier needs (1 Gbit/s at 250 ms).
constexpr long long kCarrierBufferCap = 32LL << 20;

// Setting a size by hand switches off the kernel's automatic tuning for that buffer, so it is done
// only where it gains something. If either /proc file does not hold the expected numbers, the
// socket is left alone.
void raise_buffer(int fd, int option, const char* tuned_path, const char* explicit_path) {
  const auto tuned = sysctl_numbers(tuned_path);
  const auto allowed = sysctl_numbers(explicit_path);
  if (tuned.size() != 3 || allowed.size() != 1) return;
  const long long ask = std::min(allowed[0], kCarrierBufferCap);
  // Linux doubles the requested size, hence the factor 2. With a limit of 212992 and a tuning
  // maximum of 4194304, 425984 is smaller and nothing is set; a limit of 16777216 doubles to
  // 33554432 and is applied.
  if (2 * ask <= tuned[2]) return;  // the kernel's own tuning reaches further
  // Fits an int because of the 32 MiB cap.
  const int value = static_cast<int>(ask);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    const std::error_code ec(errno, std::system_category());
    SARN_LOG_WARN(kTarget, "carrier buffer not sized: {}", ec.message());
  }
}
}  // namespace

void size_carrier_buffers(int fd) {
  // The tcp_* file holds minimum, default and maximum for automatic tuning; the core file holds
  // the most a program may request.
  raise_buffer(fd, SO_SNDBUF, "/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/core/wmem_max");
  raise_buffer(fd, SO_RCVBUF, "/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/core/rmem_max");
}

// The kernel's smoothed estimate, given in microseconds. A failed query returns zero, so zero must
// not be taken as a measured time.
std::chrono::nanoseconds carrier_round_trip(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  return std::chrono::microseconds(info.tcpi_rtt);
}

// Builds 0x05, an address type, the address and the port, high byte first. "example.com" with port
// 443 gives 05 03 0B, the 11 name bytes, then 01 BB.
std::vector<std::uint8_t> destination_request(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> out{0x05};
  const std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    out.push_back(0x01);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a4);
    out.insert(out.end(), p, p + 4);
  } else if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    out.push_back(0x04);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a6);
    out.insert(out.end(), p, p + 16);
  } else {
    // The length has to fit the single byte written below.
    if (host.empty() || host.size() > 255)
      throw IoError(ErrorKind::InvalidInput, "destination hostname length out of range");
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  return out;
}

std::unique_ptr<ByteStream> prefixed_stream(std::vector<std::uint8_t> prefix, std::unique_ptr<ByteStream> inner) {
  // With nothing to replay the inner stream is returned itself, sparing a layer on later reads and
  // writes.
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedStream>(std::move(prefix), std::move(inner));
}

std::unique_ptr<noise::NoiseStream> carrier_stream(Carrier carrier) {
  auto stream = std::make_unique<noise::NoiseStream>(std::move(carrier.io), std::move(carrier.session));
  // Every stream of the pool rides few carriers: their crypto must not be held to one core.
  stream->use_workers(noise::shared_crypto_workers());
  return stream;
}

namespace {

// Turns handshake errors into IoError, with a prefix naming the step that failed.
[[noreturn]] void noise_failure(const char* prefix, const std::exception& e) {
  throw IoError(ErrorKind::Other, std::string(prefix) + e.what());
}

// Parameters are taken by value because the coroutine starts only when awaited, by which time
// references to the caller's arguments could be gone. The order of steps is the protocol's order
// and cannot be changed.
asio::awaitable<Carrier> open_steps(std::string tz, std::string cid, config::Endpoint ep, noise::Key key,
                                    bool multiplexed, protect::DialOptions dial) {
  auto dialling = protect::dial(ep.host, ep.port, std::move(dial));  // arguments bound outside co_await (GCC 12)
  auto socket = co_await std::move(dialling);
  // Done while the socket is still in hand, as it is moved into the stream just below.
  if (multiplexed) {
    set_carrier_keepalive(socket);
    size_carrier_buffers(socket.native_handle());
  }
  // Taken before the move. The number does not own the descriptor and is usable only as long as io
  // keeps the socket open.
  const int fd = socket.native_handle();
  std::unique_ptr<ByteStream> io = make_tcp_stream(std::move(socket));

  const std::string request = upgrade_request(ep.sni, ep.path);
  co_await io->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  auto rest = co_await read_upgrade_reply(*io);
  // From here on reads see the early bytes first, so the second Noise message is found even if it
  // came with the HTTP reply.
  io = prefixed_stream(std::move(rest), std::move(io));

  // The protocol name is fixed here, so "noise params: " cannot arise.
  std::optional<noise::NkInitiator> hs;
  try {
    hs.emplace(key);
  } catch (const std::exception& e) {
    noise_failure("noise initiator: ", e);
  }
  noise::Bytes msg1;
  try {
    msg1 = hs->write_message1({});
  } catch (const std::exception& e) {
    noise_failure("noise msg1: ", e);
  }
  co_await noise::write_frame(*io, msg1);
  const noise::Bytes msg2 = co_await noise::read_frame(*io);
  try {
    hs->read_message2(msg2);  // its payload is ignored
  } catch (const std::exception& e) {
    noise_failure("noise msg2: ", e);
  }
  std::optional<noise::NoiseSession> session;
  try {
    // Transport keys exist only after both handshake messages, so this must follow read_message2.
    session.emplace(hs->into_session());
  } catch (const std::exception& e) {
    noise_failure("noise transport: ", e);
  }
  // A multiplexed hello also carries the two capability flags as they stand at this moment; the
  // legacy one has just the time zone and client id.
  const std::string hello =
      multiplexed ? ctl::mux_hello(tz, cid, ctl::CAP_BLOCKING.load(), ctl::CAP_MESSAGING.load()) : ctl::legacy_hello(tz, cid);
  const auto sealed = session->encrypt({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
  // The hello is the first message under the session keys. No answer is awaited here, so a
  // returned carrier does not mean that the far side accepted it.
  co_await noise::write_frame(*io, sealed);
  co_return Carrier{std::move(io), std::move(*session), fd, ep.label()};
}

// Asio's `||` waits for the first operation that succeeds, so a failing open would otherwise sit
// out the whole deadline: the steps report their failure as a value instead.
struct Outcome {
  // Exactly one of the two is set: the carrier on success, the error otherwise.
  std::optional<Carrier> carrier;
  std::exception_ptr error;
};

asio::awaitable<Outcome> guarded(asio::awaitable<Carrier> op) {
  try {
    Carrier carrier = co_await std::move(op);
    co_return Outcome{std::move(carrier), nullptr};
  } catch (...) {
    co_return Outcome{std::nullopt, std::current_exception()};
  }
}

}  // namespace

// Runs open_steps under a deadline and ends in one of three ways: a carrier, the original
// exception of the failed step, or TimedOut.
asio::awaitable<Carrier> open_carrier(std::string tz, std::string cid, config::Endpoint endpoint, noise::Key server_key,
                                      bool multiplexed, OpenOptions options) {
  // Kept in a local for the whole wait, because with_timeout is handed the clock itself, not the
  // pointer.
  auto clock = options.clock ? options.clock : sarn::rt::steady_clock();
  // Built before the endpoint is moved into the steps, as the timeout message needs it afterwards.
  const std::string label = endpoint.host + ":" + std::to_string(endpoint.port);
  auto steps = open_steps(std::move(tz), std::move(cid), std::move(endpoint), server_key, multiplexed, std::move(options.dial));
  auto attempt = guarded(std::move(steps));
  auto limited = sarn::rt::with_timeout(*clock, options.deadline, std::move(attempt));
  auto serialised = detail::on_own_strand(std::move(limited));
  auto result = co_await std::move(serialised);
  // An empty result means that the deadline passed. Only after this check may the outcome be
  // opened, and only after the error check its carrier.
  if (!result) throw IoError(ErrorKind::TimedOut, label + " handshake timed out");
  if (result->error) std::rethrow_exception(result->error);
  co_return std::move(*result->carrier);
}

}  // namespace ss::tunnel
