// The block-list refresh task.
#include "sarnsocket/blocklist_refresh.hpp"

#include "blocklist_internal.hpp"
#include "policy_text.hpp"
#include "sarnsocket/blocklist.hpp"
#include "sarnsocket/lib_state.hpp"

#include "runtime/clock.hpp"
#include "runtime/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <random>

namespace ss::blocklist {

namespace pt = ss::policy_text;

namespace {

bool should_run() { return ss::lib::RUNNING.load() && REFRESHING.load(); }

// Waits in one-second steps so that a stop is seen within a second. False when the task must end.
asio::awaitable<bool> wait_next_refresh(sarn::rt::Clock& clock, std::uint64_t seconds) {
  for (std::uint64_t i = 0; i < seconds; ++i) {
    if (!should_run()) co_return false;
    co_await clock.sleep_for(std::chrono::seconds(1));
  }
  co_return should_run();
}

std::uint64_t backoff_secs(std::uint64_t refresh_secs, std::uint32_t failures) {
  std::uint64_t exp = std::min<std::uint32_t>(failures, 8);
  return std::min<std::uint64_t>(refresh_secs, 60ull << exp);
}

// One download attempt; an error text on failure. The HTTP fetch through the core's own front is
// not wired yet, so an attempt fails after checking the url.
std::optional<std::string> attempt(const RefreshSettings& s) {
  auto url = parse_url(s.url);
  if (auto* err = std::get_if<std::string>(&url)) return *err;
  return std::string("fetch through the local SOCKS5 front is not available");
}

}  // namespace

std::variant<ParsedUrl, std::string> parse_url(std::string_view url) {
  std::string_view rest = pt::trim(url);
  if (!rest.starts_with("http://")) return std::string("only http:// is fetched by the core (no TLS stack)");
  rest.remove_prefix(7);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::string("no host");
  ParsedUrl out;
  out.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      out.host = std::string(authority);
      return out;
    }
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) {
      std::string_view digits = after.substr(1);
      unsigned long v = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        if (c < '0' || c > '9' || v > 65535) {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<unsigned long>(c - '0');
      }
      if (ok && v <= 65535) out.port = static_cast<std::uint16_t>(v);
    }
    return out;
  }
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    return out;
  }
  out.host = std::string(authority.substr(0, colon));
  std::string_view digits = authority.substr(colon + 1);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string("bad port");
  unsigned long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("bad port");
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return std::string("bad port");
  }
  out.port = static_cast<std::uint16_t>(v);
  return out;
}

std::variant<std::vector<std::uint8_t>, std::string> dechunk(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  while (data.size() - pos >= 2) {
    std::size_t crlf = pos;
    while (crlf + 1 < data.size() && !(data[crlf] == '\r' && data[crlf + 1] == '\n')) ++crlf;
    if (crlf + 1 >= data.size()) break;
    std::string_view line(reinterpret_cast<const char*>(data.data() + pos), crlf - pos);
    if (!pt::is_utf8(line)) return std::string("bad chunk header");
    std::string_view size_text = pt::trim(line.substr(0, line.find(';')));
    if (!size_text.empty() && size_text[0] == '+') size_text.remove_prefix(1);
    if (size_text.empty() || size_text.size() > 16) return std::string("bad chunk size");
    std::uint64_t size = 0;
    for (char c : size_text) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::string("bad chunk size");
      size = (size << 4) | static_cast<std::uint64_t>(d);
    }
    if (size == 0) break;
    std::size_t body = crlf + 2;
    // Compared without adding to the size, so a 64-bit size cannot wrap.
    std::size_t left = data.size() - body;
    if (left < 2 || size > left - 2) return std::string("truncated chunk");
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(body),
               data.begin() + static_cast<std::ptrdiff_t>(body + size));
    pos = body + size + 2;
  }
  return out;
}

asio::awaitable<void> refresh_loop(RefreshSettings settings, std::shared_ptr<sarn::rt::Clock> clock) {
  if (!clock) clock = sarn::rt::steady_clock();
  std::uint32_t failures = 0;
  std::uint64_t first = 2 + std::random_device{}() % 9;
  bool go = co_await wait_next_refresh(*clock, first);
  while (go && should_run()) {
    auto err = attempt(settings);
    std::uint64_t wait = settings.refresh_secs;
    if (err) {
      if (failures < UINT32_MAX) ++failures;
      SARN_LOG_WARN(LOG_TARGET, "[bl] refresh failed ({}): {}", failures, *err);
      wait = backoff_secs(settings.refresh_secs, failures);
    } else {
      failures = 0;
    }
    go = co_await wait_next_refresh(*clock, wait);
  }
  REFRESHING.store(false);
}

bool spawn_refresh_task(const asio::any_io_executor& executor, RefreshSettings settings,
                        std::shared_ptr<sarn::rt::Clock> clock) {
  if (REFRESHING.exchange(true)) return false;
  asio::co_spawn(executor, refresh_loop(std::move(settings), std::move(clock)), asio::detached);
  return true;
}

}  // namespace ss::blocklist
