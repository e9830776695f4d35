// The block-list refresh task: plain HTTP/1.1 through the core's own SOCKS5 front.
#include "sarnsocket/blocklist_refresh.hpp"

#include "blocklist_internal.hpp"
#include "policy_text.hpp"
#include "sarnsocket/text.hpp"
#include "sarnsocket/blocklist.hpp"

#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/socks5_wire.hpp"
#include "runtime/utf8.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <random>

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the sized delete and warns; the two
// do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ss::blocklist {

namespace pt = ss::policy_text;
using asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so each socket call below
// must check its ec.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

// Two switches stop the task: the core's flag and REFRESHING. A null core flag means only
// REFRESHING counts.
bool should_run(const std::shared_ptr<const std::atomic<bool>>& core_running) {
  return (!core_running || core_running->load()) && REFRESHING.load();
}

std::shared_ptr<sarn::rt::Clock> or_steady(std::shared_ptr<sarn::rt::Clock> c) {
  return c ? std::move(c) : sarn::rt::steady_clock();
}

// Decimal 0..65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Also used for the HTTP status code, which is why the messages about a bad value are left to
  // the callers. A sign with no digits after it is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v is at most 655359 before the test and cannot overflow,
    // however long the text is.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

asio::awaitable<std::error_code> connect_to(tcp::socket& sock, tcp::endpoint ep) {
  auto [ec] = co_await sock.async_connect(ep, use_tuple);
  co_return ec;
}

using FetchOutcome = std::variant<FetchResult, std::string>;

// with_timeout's `||` flattens a variant result into its own variant, so the outcome travels boxed.
struct BoxedOutcome {
  FetchOutcome value;
};

// The parameters are taken by value so that the coroutine frame owns them while the fetch is
// suspended.
asio::awaitable<BoxedOutcome> boxed_fetch(ParsedUrl url, std::optional<std::string> etag, std::uint64_t max_bytes,
                                          std::uint16_t socks_port, std::shared_ptr<sarn::rt::Clock> clock) {
  auto op = fetch(std::move(url.host), url.port, std::move(url.path), std::move(etag), max_bytes, socks_port,
                  std::move(clock));
  FetchOutcome v = co_await std::move(op);
  BoxedOutcome boxed{std::move(v)};
  co_return boxed;
}

// FETCH_LIMIT covers the whole exchange, from the proxy connect to the last body byte. It must run
// on a strand because of the race inside with_timeout; refresh_once provides one.
asio::awaitable<FetchOutcome> fetch_limited(RefreshSettings settings, ParsedUrl url, std::optional<std::string> etag,
                                            std::shared_ptr<sarn::rt::Clock> clock) {
  auto op = boxed_fetch(std::move(url), std::move(etag), settings.max_bytes, settings.socks_port, clock);
  auto timed = sarn::rt::with_timeout(*clock, FETCH_LIMIT, std::move(op));
  auto r = co_await std::move(timed);
  if (!r) co_return FetchOutcome(std::string("timeout"));
  co_return std::move(r->value);
}

}  // namespace

// The scheme is matched in lower case only. The path keeps everything from the first slash on,
// query included, and becomes "/" when there is no slash.
std::variant<ParsedUrl, std::string> parse_url(std::string_view url) {
  if (url.size() <= 6 || !url.starts_with("http://")) return std::string("only http:// is fetched by the core (no TLS stack)");
  std::string_view rest = url.substr(7);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  ParsedUrl out;
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) return std::string("no host");
  if (authority[0] == '[' && authority.find(']') != std::string_view::npos) {
    auto close = authority.find(']');
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    out.port = 80;
    if (after.size() >= 2 && after[0] == ':')
      if (auto p = parse_port(after.substr(1))) out.port = *p;
    return out;
  }
  auto colon = authority.rfind(':');
  // With no colon the port keeps the default that ParsedUrl sets.
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    return out;
  }
  out.host = std::string(authority.substr(0, colon));
  auto p = parse_port(authority.substr(colon + 1));
  if (!p) return std::string("bad port");
  out.port = *p;
  return out;
}

// Joins the chunk data up to the zero-size chunk. Input that ends before another complete size
// line returns what was gathered so far; a chunk cut short in its data is an error.
std::variant<std::vector<std::uint8_t>, std::string> dechunk(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  // pos stays within the data, so this subtraction cannot wrap; the length check further down
  // guarantees it for the next round.
  while (data.size() - pos >= 2) {
    std::size_t crlf = pos;
    while (crlf + 1 < data.size() && !(data[crlf] == '\r' && data[crlf + 1] == '\n')) ++crlf;
    if (crlf + 1 >= data.size()) break;
    std::string_view line(reinterpret_cast<const char*>(data.data() + pos), crlf - pos);
    if (!sarn::utf8::valid(line)) return std::string("bad chunk header");
    // Chunk extensions after ';' are dropped, so "1a;x=1" is read as "1a".
    std::string_view size_text = sarn::utf8::trim_space(line.substr(0, line.find(';')));
    if (!size_text.empty() && size_text[0] == '+') size_text.remove_prefix(1);
    if (size_text.empty()) return std::string("bad chunk size");
    std::uint64_t size = 0;
    for (char c : size_text) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      // The size is tested before the shift, since a value above 2^60 - 1 would lose its top bits.
      // For "1a" the size goes from 1 to 1 * 16 + 10 = 26.
      if (d < 0 || size > (UINT64_MAX >> 4)) return std::string("bad chunk size");
      size = (size << 4) | static_cast<std::uint64_t>(d);
    }
    // Trailer fields after the last chunk are ignored.
    if (size == 0) break;
    std::size_t body = crlf + 2;
    // Compared without adding to the size, so a 64-bit size cannot wrap.
    std::size_t left = data.size() - body;
    // Two more bytes are needed for the CRLF that closes the chunk. Testing left < 2 first keeps
    // left - 2 from wrapping.
    if (left < 2 || size > left - 2) return std::string("truncated chunk");
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(body),
               data.begin() + static_cast<std::ptrdiff_t>(body + size));
    // For "5\r\nhello\r\n0\r\n\r\n" the first body starts at 3 and the next header at 3 + 5 + 2 =
    // 10, where size 0 ends the loop.
    pos = body + static_cast<std::size_t>(size) + 2;
  }
  return out;
}

// Expects the complete response, read until the peer closed. Content-Length is not consulted: the
// body is whatever follows the blank line, dechunked if the headers say so.
std::variant<FetchResult, std::string> parse_response(std::span<const std::uint8_t> response) {
  std::string_view all(reinterpret_cast<const char*>(response.data()), response.size());
  auto end = all.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::string("no header terminator");
  // The head is repaired to valid UTF-8 before it is split. The repair can change its length, so
  // positions in this copy must not be used on the raw response.
  std::string head = sarn::utf8::lossy(all.substr(0, end));
  FetchResult r;
  std::string_view h = head;
  auto lf = h.find('\n');
  std::string_view status_line = h.substr(0, lf);
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  std::vector<std::string_view> words;
  pt::split_white_space(status_line, "", [&](std::string_view w) { words.push_back(w); });
  // The second word is the status: "HTTP/1.1 304 Not Modified" gives 304. The reason phrase is not
  // looked at.
  std::optional<std::uint16_t> status = words.size() >= 2 ? parse_port(words[1]) : std::nullopt;
  if (!status) return std::string("bad status line");
  r.status = *status;
  bool chunked = false;
  std::string_view rest = lf == std::string_view::npos ? std::string_view() : h.substr(lf + 1);
  while (!rest.empty()) {
    auto next = rest.find('\n');
    std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    // A line without a colon is ignored and does not fail the response.
    if (colon == std::string_view::npos) continue;
    std::string name = text::ascii_lower_copy(sarn::utf8::trim_space(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    // The value is kept with its quotes, as it must go back unchanged in If-None-Match. If the
    // header is repeated, the last one wins.
    if (name == "etag") r.etag = std::string(sarn::utf8::trim_space(value));
    else if (name == "transfer-encoding" && text::ascii_lower_copy(value).find("chunked") != std::string::npos) chunked = true;
  }
  // Cut from the raw bytes at the offset found before the repair; 4 is the length of the
  // blank-line terminator.
  auto body = response.subspan(end + 4);
  if (chunked) {
    auto d = dechunk(body);
    if (auto* err = std::get_if<std::string>(&d)) return *err;
    r.body = std::move(std::get<std::vector<std::uint8_t>>(d));
  } else {
    r.body.assign(body.begin(), body.end());
  }
  return r;
}

namespace {

// Runs the SOCKS5 greeting, the CONNECT command and one GET in sequence on a single socket. Each
// failure returns a text naming its step, and leaving the coroutine closes the socket.
asio::awaitable<std::variant<FetchResult, std::string>> fetch_here(std::string host, std::uint16_t port,
                                                                    std::string path, std::optional<std::string> etag,
                                                                    std::uint64_t max_bytes, std::uint16_t socks_port,
                                                                    std::shared_ptr<sarn::rt::Clock> clock) {
  using Out = std::variant<FetchResult, std::string>;
  clock = or_steady(std::move(clock));
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), socks_port);
  {
    auto op = connect_to(sock, ep);
    // Only the connect has a limit of its own. Later reads and writes are bounded by
    // fetch_limited, so a direct caller of fetch must bring its own overall limit.
    auto timed = sarn::rt::with_timeout(*clock, SOCKS_CONNECT_LIMIT, std::move(op));
    auto r = co_await std::move(timed);
    // The outer value is empty on timeout, while the inner one carries the connect error; both
    // have to be checked.
    if (!r) co_return Out(std::string("socks connect timeout"));
    if (*r) co_return Out("socks connect: " + r->message());
  }
  namespace wire = ::sarn::socks5;
  const auto greet = wire::client_greeting();
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(greet), use_tuple); ec)
    co_return Out("socks greet: " + ec.message());
  // Used first for the 2-byte method reply, then for the 10-byte CONNECT reply: 4 bytes of header,
  // 4 of IPv4 address, 2 of port. The front has to answer in that IPv4 form, or the HTTP data
  // would start at the wrong byte.
  std::uint8_t reply[10];
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(reply, 2), use_tuple); ec)
    co_return Out("socks greet reply: " + ec.message());
  if (!wire::method_accepted(std::span<const std::uint8_t>(reply, 2))) co_return Out(std::string("socks auth rejected"));
  // SOCKS5 sends the name's length in a single byte, so a longer name cannot be expressed.
  if (host.size() > wire::kMaxName) co_return Out(std::string("host too long"));
  // The host goes out as a name (ATYP 03), an address text included.
  wire::Address dest;
  dest.atyp = wire::kAtypDomain;
  dest.name = host;
  dest.port = port;
  const auto cmd = wire::request(wire::kCmdConnect, dest);
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(cmd), use_tuple); ec)
    co_return Out("socks cmd: " + ec.message());
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(reply, 10), use_tuple); ec)
    co_return Out("socks reply: " + ec.message());
  // The second byte is the reply code, where 0 means the connection was made.
  if (reply[1] != 0) co_return Out("socks refused: rep=" + std::to_string(reply[1]));

  // "identity" asks for an uncompressed body, as nothing here decompresses. "Connection: close" is
  // needed because the read loop finds the end of the response by end of file.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nAccept: application/json\r\nAccept-Encoding: identity\r\nUser-Agent: " +
                    std::string(USER_AGENT) + "\r\nConnection: close\r\n";
  // With a known tag the server can answer 304 without a body, which refresh_here counts as
  // success.
  if (etag) req += "If-None-Match: " + *etag + "\r\n";
  req += "\r\n";
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(req), use_tuple); ec)
    co_return Out("write: " + ec.message());

  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> piece(READ_PIECE);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(piece), use_tuple);
    // The bytes are appended before the error is examined, so data delivered along with an error
    // is not lost.
    data.insert(data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    // The limit includes the headers. It is tested after each piece, so memory use exceeds it by
    // at most one READ_PIECE.
    if (data.size() > max_bytes) co_return Out("response over " + std::to_string(max_bytes) + " bytes");
    if (ec == asio::error::eof) break;
    if (ec) co_return Out("read: " + ec.message());
  }
  co_return parse_response(data);
}

}  // namespace

// The time limits race two branches with `||`, whose shared state must not be touched from two
// threads at once: every fetch runs on a strand of its own.
asio::awaitable<std::variant<FetchResult, std::string>> fetch(std::string host, std::uint16_t port, std::string path,
                                                               std::optional<std::string> etag,
                                                               std::uint64_t max_bytes, std::uint16_t socks_port,
                                                               std::shared_ptr<sarn::rt::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  // The caller is suspended until the strand's coroutine finishes, and the arguments are moved
  // into that coroutine's frame.
  auto op = asio::co_spawn(asio::make_strand(ex),
                           fetch_here(std::move(host), port, std::move(path), std::move(etag), max_bytes, socks_port,
                                      std::move(clock)),
                           asio::use_awaitable);
  auto r = co_await std::move(op);
  co_return r;
}

// Sleeps in one-second steps so that a stop is noticed within about a second even during a long
// wait. Returns false when stopped and true when the time is up.
asio::awaitable<bool> wait_next_refresh(std::uint64_t seconds, std::shared_ptr<const std::atomic<bool>> core_running,
                                        std::shared_ptr<sarn::rt::Clock> clock) {
  clock = or_steady(std::move(clock));
  for (std::uint64_t i = 0; i < seconds; ++i) {
    // Tested before each sleep but not after the last one, which is why refresh_loop tests
    // should_run again before it fetches.
    if (!should_run(core_running)) co_return false;
    co_await clock->sleep_for(std::chrono::seconds(1));
  }
  co_return true;
}

// The delay doubles with each failure: 120 s after the first, 240 s after the second, up to 15360
// s from the eighth on. It does not exceed the normal interval, so with 3600 s the sixth failure
// already waits 3600 s.
std::uint64_t next_wait_secs(std::uint64_t refresh_secs, std::uint32_t failures) {
  if (failures == 0) return refresh_secs;
  return std::min<std::uint64_t>(refresh_secs, 60ull << std::min<std::uint32_t>(failures, 8));
}

namespace {

// One attempt: parse the URL, fetch with the current list's tag, install the result. Each outcome
// becomes an ok flag, which drives the back-off, and a text, which is logged on failure.
asio::awaitable<AttemptResult> refresh_here(RefreshSettings settings, std::shared_ptr<sarn::rt::Clock> clock) {
  clock = or_steady(std::move(clock));
  auto url = parse_url(settings.url);
  if (auto* err = std::get_if<std::string>(&url)) co_return AttemptResult{false, *err};
  std::optional<std::string> etag;
  if (auto list = snapshot(SHIPPED)) etag = list->etag;
  auto op = fetch_limited(settings, std::get<ParsedUrl>(std::move(url)), std::move(etag), clock);
  auto outcome = co_await std::move(op);
  if (auto* err = std::get_if<std::string>(&outcome)) co_return AttemptResult{false, *err};
  auto& r = std::get<FetchResult>(outcome);
  // The installed list is still current, so this counts as success and resets the back-off.
  if (r.status == 304) co_return AttemptResult{true, "not modified"};
  if (r.status != 200) co_return AttemptResult{false, "http " + std::to_string(r.status)};
  std::string text = sarn::utf8::lossy(std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
  // The tag is handed over with the text it describes, so a later request can quote the tag of the
  // installed list. A refused list counts as a failed attempt.
  Reply installed = install_list(text, std::move(r.etag));
  co_return AttemptResult{installed.ok, std::move(installed.text)};
}

}  // namespace

asio::awaitable<AttemptResult> refresh_once(RefreshSettings settings, std::shared_ptr<sarn::rt::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  auto op = asio::co_spawn(asio::make_strand(ex), refresh_here(std::move(settings), std::move(clock)),
                           asio::use_awaitable);
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<void> refresh_loop(RefreshSettings settings, std::shared_ptr<sarn::rt::Clock> clock) {
  clock = or_steady(std::move(clock));
  std::uint32_t failures = 0;
  // The first fetch waits a random 2 to 10 seconds, both ends included, so that instances started
  // together do not fetch at the same moment. The generator is seeded once per thread.
  std::uint64_t first = std::uniform_int_distribution<std::uint64_t>(2, 10)(*[] {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return &rng;
  }());
  auto wait = wait_next_refresh(first, settings.core_running, clock);
  bool go = co_await std::move(wait);
  while (go && should_run(settings.core_running)) {
    auto op = refresh_once(settings, clock);
    AttemptResult r = co_await std::move(op);
    if (r.ok) {
      failures = 0;
    } else {
      // The counter stops at its maximum; wrapping to 0 would look like success to next_wait_secs.
      if (failures < UINT32_MAX) ++failures;
      SARN_LOG_WARN(LOG_TARGET, "[bl] refresh failed ({}): {}", failures, r.text);
    }
    auto next = wait_next_refresh(next_wait_secs(settings.refresh_secs, failures), settings.core_running, clock);
    go = co_await std::move(next);
  }
  // Lets spawn_refresh_task start a new loop after this one was stopped through core_running.
  REFRESHING.store(false);
}

bool spawn_refresh_task(const asio::any_io_executor& executor, RefreshSettings settings,
                        std::shared_ptr<sarn::rt::Clock> clock) {
  // Test and set are one atomic step, so of two simultaneous callers only one starts a loop. False
  // means the flag was already up.
  if (REFRESHING.exchange(true)) return false;
  asio::co_spawn(asio::make_strand(executor), refresh_loop(std::move(settings), std::move(clock)), asio::detached);
  return true;
}

}  // namespace ss::blocklist
