#include "sarnsocket/ctl.hpp"
#include "sarnsocket/text.hpp"

#include <runtime/log.hpp>
#include <runtime/utf8.hpp>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

namespace ss::ctl {

namespace d = sarn::rt;
using json = nlohmann::json;

namespace {

constexpr std::string_view kLog = "sarnsocket_core";

// ---- policy hooks --------------------------------------------------------------------------

std::mutex g_hooks_mutex;
std::shared_ptr<const PolicyHooks> g_hooks;

std::shared_ptr<const PolicyHooks> hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

// ---- wall clock ------------------------------------------------------------------------------

std::mutex g_clock_mutex;
std::function<std::int64_t()> g_wall_clock;

std::uint64_t now_ms() {
  std::function<std::int64_t()> f;
  {
    std::lock_guard lock(g_clock_mutex);
    f = g_wall_clock;
  }
  std::int64_t ms;
  if (f) {
    ms = f();
  } else {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Raises `cell` to `v` when larger; never lowers it.
void raise(std::atomic<std::uint64_t>& cell, std::uint64_t v) {
  auto cur = cell.load();
  while (cur < v && !cell.compare_exchange_weak(cur, v)) {
  }
}

// ---- notes queue -----------------------------------------------------------------------------

std::mutex g_notes_mutex;
std::deque<std::string> g_notes;

// A non-negative integer member (not a fraction, not a text).
std::optional<std::uint64_t> non_negative_int(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool note_cursor_json(const json& note, std::uint64_t seq) {
  const auto since0 = SINCE.load();
  const auto seq0 = BROADCAST_SEQ.load();
  const auto now = now_ms();
  std::string_view scope;
  if (note.is_object()) {
    auto it = note.find("scope");
    if (it != note.end() && it->is_string()) scope = it->get_ref<const std::string&>();
  }
  if (scope == "broadcast") {
    if (plausible(seq, now, true)) raise(BROADCAST_SEQ, seq);
  } else if (scope == "cid") {
    return false;
  }
  if (auto ts = non_negative_int(note, "ts"); ts && plausible(*ts, now, false)) raise(SINCE, *ts);
  return SINCE.load() != since0 || BROADCAST_SEQ.load() != seq0;
}

// Nesting depth of containers, stopping early once past `limit`; strings are skipped.
bool depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// ---- outgoing frames of one control stream ----------------------------------------------------

// Frames waiting to be written on one control stream. Publications add without waiting; the
// stream's own reader waits while too many of its acks are pending, so an exit that never reads
// cannot make the queue grow without limit.
struct Outbox {
  static constexpr std::size_t kAckBacklog = 1024;
  Outbox() {
    writer_q->mutex = &mutex;
    room_q->mutex = &mutex;
  }
  // A stop raises GENERATION before it tears the run time down; a control stream of an earlier run
  // may still be parked on that dead run time, so publications never touch it again.
  const std::uint64_t generation = GENERATION.load();
  std::mutex mutex;
  std::deque<std::string> frames;
  bool closed = false;
  std::shared_ptr<d::WaitQueue> writer_q = std::make_shared<d::WaitQueue>();
  std::shared_ptr<d::WaitQueue> room_q = std::make_shared<d::WaitQueue>();

  bool push(std::string frame) {
    d::Ready ready;
    std::lock_guard lock(mutex);
    if (closed) return false;
    frames.push_back(std::move(frame));
    writer_q->wake_all(ready);
    return true;
  }
  void close() {
    d::Ready ready;
    std::lock_guard lock(mutex);
    closed = true;
    frames.clear();
    writer_q->wake_all(ready);
    room_q->wake_all(ready);
  }
};

std::mutex g_up_mutex;
std::vector<std::weak_ptr<Outbox>> g_up;

std::mutex g_last_rules_mutex;
std::optional<std::string> g_last_rules;

// The caps note; `acked` true is queued by a control stream, false by the pool and retirement.
std::string caps_note(bool acked) {
  return acked ? R"({"payload":{"acked":true},"seq":0,"ts":0,"type":"caps"})"
               : R"({"payload":{"acked":false},"seq":0,"ts":0,"type":"caps"})";
}

std::string cursor_frame() {
  return "{\"broadcast_seq\":" + std::to_string(BROADCAST_SEQ.load()) + ",\"since\":" + std::to_string(SINCE.load()) +
         "}";
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> in) {
  return sarn::utf8::lossy({reinterpret_cast<const char*>(in.data()), in.size()});
}

// ---- hooks, flags, tag -----------------------------------------------------------------------

void set_policy_hooks(PolicyHooks h) {
  auto p = std::make_shared<const PolicyHooks>(std::move(h));
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(p);
}

void set_wall_clock_ms(std::function<std::int64_t()> now) {
  std::lock_guard lock(g_clock_mutex);
  g_wall_clock = std::move(now);
}

void set_app_tag(std::string_view text) {
  std::string tag;
  for (const char c : text) {
    if (tag.size() == APP_TAG_MAX) break;
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) tag += c;
  }
  APP_TAG.set(std::move(tag));
}

std::string app_tag() { return APP_TAG.get().value_or(""); }

Caps caps() { return Caps{CAP_BLOCKING.load(), CAP_MESSAGING.load()}; }

bool plausible(std::uint64_t v, std::uint64_t now, bool small_exemption) {
  if (small_exemption && v < 1000000000ULL) return true;
  if (v >= 100000000000ULL) return v <= now + 86400000ULL;
  return v <= now / 1000 + 86400ULL;
}

void load_config_flags(std::string_view config_json) {
  const auto doc = json::parse(config_json.begin(), config_json.end(), nullptr, false);
  if (doc.is_discarded()) return;
  auto switch_on = [&](const char* key) {
    if (!doc.is_object()) return false;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) return false;
    auto en = it->find("enabled");
    return en != it->end() && en->is_boolean() && en->get<bool>();
  };
  const bool on = switch_on("protection") || switch_on("messaging");
  CAP_BLOCKING = on;
  CAP_MESSAGING = on;
  if (!doc.is_object()) return;
  auto cur = doc.find("ctl_cursor");
  if (cur == doc.end() || !cur->is_object()) return;
  const auto now = now_ms();
  if (auto v = non_negative_int(*cur, "since"); v && plausible(*v, now, true)) raise(SINCE, *v);
  if (auto v = non_negative_int(*cur, "broadcast_seq"); v && plausible(*v, now, true)) raise(BROADCAST_SEQ, *v);
}

void begin_generation() {
  GENERATION.fetch_add(1);
  PROTECTED.store(0);
}

bool protected_session() { return PROTECTED.load() != 0; }

// ---- notes -----------------------------------------------------------------------------------

void push_note(std::string note) {
  std::lock_guard lock(g_notes_mutex);
  if (g_notes.size() >= NOTES_MAX) g_notes.pop_front();
  g_notes.push_back(std::move(note));
}

std::string drain_notes() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(g_notes_mutex);
    taken.swap(g_notes);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i) out += ',';
    out += taken[i];
  }
  out += ']';
  return out;
}

void note_carrier_caps(bool acked) {
  if (!acked) push_note(caps_note(false));
}

void push_caps_note(bool acked) { push_note(caps_note(acked)); }

void push_cursor() {
  push_note("{\"payload\":{\"broadcast_seq\":" + std::to_string(BROADCAST_SEQ.load()) +
            ",\"since\":" + std::to_string(SINCE.load()) + "},\"seq\":0,\"ts\":0,\"type\":\"cursor\"}");
}

bool note_cursor(std::string_view note_json, std::uint64_t seq) {
  const auto note = json::parse(note_json.begin(), note_json.end(), nullptr, false);
  return note_cursor_json(note.is_discarded() ? json() : note, seq);
}

std::optional<ParsedNote> parse_note(std::string_view body) {
  if (!depth_within(body, JSON_DEPTH_MAX)) return std::nullopt;
  const auto note = json::parse(body.begin(), body.end(), nullptr, false);
  if (note.is_discarded()) return std::nullopt;
  return ParsedNote{dump(note), non_negative_int(note, "seq").value_or(0)};
}

// ---- capability gate -------------------------------------------------------------------------

CapsGate::CapsGate(std::shared_ptr<std::atomic<bool>> dead)
    : dead_(std::move(dead)), waiters_(std::make_shared<d::WaitQueue>()), generation_(GENERATION.load()) {
  waiters_->mutex = &mutex_;
}

bool CapsGate::ack() {
  std::uint8_t expected = Waiting;
  if (state_.compare_exchange_strong(expected, Acknowledged)) {
    d::Ready ready;
    std::lock_guard lock(mutex_);
    if (generation_ == GENERATION.load()) {
      counted_ = true;
      PROTECTED.fetch_add(1);
    }
    waiters_->wake_all(ready);
    return true;
  }
  if (expected == Acknowledged) return true;
  SARN_LOG_WARN(kLog, "[ctl] control stream after the legacy decision; dropping carrier");
  if (dead_) dead_->store(true);
  return false;
}

void CapsGate::retire() {
  bool last = false;
  {
    d::Ready ready;
    std::lock_guard lock(mutex_);
    state_ = Retired;
    const bool was = counted_.exchange(false);
    if (was && generation_ == GENERATION.load()) {
      auto cur = PROTECTED.load();
      while (cur > 0 && !PROTECTED.compare_exchange_weak(cur, cur - 1)) {
      }
      last = cur <= 1;
    }
    waiters_->wake_all(ready);
  }
  if (last) push_note(caps_note(false));
}

namespace {
// The race between the acknowledgement and the time limit runs on a strand: a cancellation and a
// completion of the parked wait never meet on two worker threads.
asio::awaitable<void> wait_acked(std::shared_ptr<d::WaitQueue> waiters, std::function<bool()> ready,
                                 sarn::rt::Clock& clock, sarn::rt::Clock::duration limit) {
  auto park = d::async_park(waiters, std::move(ready), 0, asio::use_awaitable);
  auto timed = sarn::rt::with_timeout(clock, limit, std::move(park));
  co_await std::move(timed);
}
}  // namespace

asio::awaitable<bool> CapsGate::wait(sarn::rt::Clock& clock, sarn::rt::Clock::duration limit) {
  if (state() != Acknowledged) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = asio::co_spawn(strand, wait_acked(waiters_, [this] { return state_.load() != Waiting; }, clock, limit),
                               asio::use_awaitable);
    co_await std::move(task);
  }
  std::uint8_t expected = Waiting;
  if (state_.compare_exchange_strong(expected, Legacy)) co_return false;
  co_return expected == Acknowledged;
}

// ---- stream flags and verdicts ---------------------------------------------------------------

std::string_view normalize_host(std::string_view host, char (&out)[256]) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!host.empty() && is_space(host.front())) host.remove_prefix(1);
  while (!host.empty() && is_space(host.back())) host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 255) return {};
  bool ascii = true;
  for (const char c : host) ascii &= static_cast<unsigned char>(c) < 0x80;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (ascii && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out[i] = c;
  }
  return std::string_view(out, host.size());
}

std::uint8_t stream_flags(std::string_view host) {
  char buf[256];
  const auto norm = normalize_host(host, buf);
  if (norm.empty()) return 0;
  const auto h = hooks();
  if (!h || !h->allow_listed) return 0;
  return h->allow_listed(norm) ? 1 : 0;
}

asio::awaitable<Verdict> read_verdict(ByteStream& stream) {
  std::array<std::uint8_t, 1> first{};
  co_await read_exact(stream, first);
  if (first[0] == Verdict::Accepted) co_return Verdict{};
  if (first[0] != Verdict::Noted && first[0] != Verdict::Refused) {
    throw IoError(ErrorKind::InvalidData, fmt::format("verdict byte 0x{:02x}", first[0]));
  }
  std::array<std::uint8_t, 3> head{};
  co_await read_exact(stream, head);
  std::vector<std::uint8_t> text(head[2]);
  if (!text.empty()) co_await read_exact(stream, text);
  Verdict v;
  v.kind = static_cast<Verdict::Kind>(first[0]);
  v.code = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
  v.text = utf8_lossy(text);
  co_return v;
}

void apply(std::string_view host, std::uint16_t port, const Verdict& verdict) {
  if (verdict.kind == Verdict::Accepted) return;
  const bool refused = verdict.kind == Verdict::Refused;
  if (auto h = hooks(); h && h->note_event) h->note_event(host, port, verdict.code, verdict.text, refused);
  if (refused) throw IoError(ErrorKind::PermissionDenied, "refused by exit");
}

// ---- control stream --------------------------------------------------------------------------

asio::awaitable<void> write_frame(ByteStream& stream, std::string_view text) {
  if (text.size() > FRAME_MAX) throw IoError(ErrorKind::InvalidInput, "control frame too large");
  std::vector<std::uint8_t> buf(2 + text.size());
  buf[0] = static_cast<std::uint8_t>(text.size() & 0xFF);
  buf[1] = static_cast<std::uint8_t>(text.size() >> 8);
  std::memcpy(buf.data() + 2, text.data(), text.size());
  co_await stream.write_all(buf);
}

std::string rules_frame() {
  std::string lists = R"({"allow":[],"deny":[]})";
  if (auto h = hooks(); h && h->user_rules_json) lists = h->user_rules_json();
  auto rules = json::parse(lists, nullptr, false);
  if (rules.is_discarded() || !rules.is_object()) rules = json::object();
  rules["categories_off"] = CATEGORIES_OFF.load();
  json frame = json::object();
  frame["rules"] = std::move(rules);
  return dump(frame);
}

void publish_rules() {
  auto frame = rules_frame();
  {
    std::lock_guard lock(g_last_rules_mutex);
    if (g_last_rules && *g_last_rules == frame) return;
    g_last_rules = frame;
  }
  std::lock_guard lock(g_up_mutex);
  const auto generation = GENERATION.load();
  std::erase_if(g_up, [&](const std::weak_ptr<Outbox>& w) {
    auto box = w.lock();
    return !box || box->generation != generation || !box->push(frame);
  });
}

std::size_t live_control_streams() {
  std::lock_guard lock(g_up_mutex);
  std::size_t n = 0;
  for (auto& w : g_up) {
    if (auto box = w.lock(); box && box->generation == GENERATION.load()) {
      std::lock_guard l(box->mutex);
      n += !box->closed;
    }
  }
  return n;
}

namespace {

// Incoming notes: queued for the host, numbered ones acknowledged through the outbox.
asio::awaitable<void> control_reader(ByteStream& stream, std::shared_ptr<Outbox> box) {
  try {
    std::vector<std::uint8_t> body;
    for (;;) {
      {
        // Do not read further while the exit leaves our acks unread.
        auto park = d::async_park(
            box->room_q, [box] { return box->frames.size() < Outbox::kAckBacklog || box->closed; }, 0,
            asio::use_awaitable);
        co_await std::move(park);
      }
      std::array<std::uint8_t, 2> len{};
      co_await read_exact(stream, len);
      body.resize(static_cast<std::size_t>(len[0] | (len[1] << 8)));
      if (!body.empty()) co_await read_exact(stream, body);
      if (body.empty()) continue;
      const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      if (!depth_within(text, JSON_DEPTH_MAX)) continue;
      const auto note = json::parse(text.begin(), text.end(), nullptr, false);
      if (note.is_discarded()) continue;
      const auto seq = non_negative_int(note, "seq").value_or(0);
      if (seq != 0 && note_cursor_json(note, seq)) push_cursor();
      push_note(dump(note));
      if (seq != 0 && !box->push("{\"ack\":" + std::to_string(seq) + "}")) co_return;
    }
  } catch (...) {
    // End or failure of the stream ends the task.
  }
}

// Outgoing frames in queue order; a write error or an oversized frame ends the task.
asio::awaitable<void> control_writer(ByteStream& stream, std::shared_ptr<Outbox> box) {
  try {
    for (;;) {
      std::string frame;
      {
        d::Ready ready;
        std::lock_guard lock(box->mutex);
        if (box->closed) co_return;
        if (!box->frames.empty()) {
          frame = std::move(box->frames.front());
          box->frames.pop_front();
          box->room_q->wake_all(ready);
        }
      }
      if (frame.empty()) {
        auto park = d::async_park(
            box->writer_q, [box] { return !box->frames.empty() || box->closed; }, 0, asio::use_awaitable);
        co_await std::move(park);
        continue;
      }
      co_await write_frame(stream, frame);
    }
  } catch (const IoError& e) {
    SARN_LOG_DEBUG(kLog, "[ctl] control stream ends: {}", e.what());
  } catch (...) {
  }
}

}  // namespace

namespace {
asio::awaitable<void> control_stream_body(std::unique_ptr<ByteStream> stream, std::shared_ptr<CapsGate> gate);
}  // namespace

// The reader and writer race each other (the first to end cancels the other) on a strand, so a
// cancellation never crosses a completion running on another worker thread.
asio::awaitable<void> run_control_stream(std::unique_ptr<ByteStream> stream, std::shared_ptr<CapsGate> gate) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = asio::co_spawn(strand, control_stream_body(std::move(stream), std::move(gate)), asio::use_awaitable);
  co_await std::move(task);
}

namespace {
asio::awaitable<void> control_stream_body(std::unique_ptr<ByteStream> stream, std::shared_ptr<CapsGate> gate) {
  try {
    std::array<std::uint8_t, 1> first{};
    co_await read_exact(*stream, first);
    if (first[0] != ACK_BYTE) co_return;
  } catch (...) {
    co_return;
  }
  if (!gate || !gate->ack()) co_return;
  push_caps_note(true);
  try {
    const auto cursor = cursor_frame();
    co_await write_frame(*stream, cursor);
  } catch (...) {
    co_return;
  }
  auto box = std::make_shared<Outbox>();
  box->push(rules_frame());
  {
    std::lock_guard lock(g_up_mutex);
    std::erase_if(g_up, [](const std::weak_ptr<Outbox>& w) {
      auto box = w.lock();
      return !box || box->generation != GENERATION.load();
    });
    g_up.push_back(box);
  }
  using namespace asio::experimental::awaitable_operators;
  auto both = control_reader(*stream, box) || control_writer(*stream, box);
  co_await std::move(both);
  box->close();
}
}  // namespace

}  // namespace ss::ctl
