// The control stream: length-prefixed JSON frames both ways, notes in and acks and rules out.
#include "ctl_shared.hpp"

#include <runtime/log.hpp>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace ss::ctl {

namespace d = sarn::rt;
using json = nlohmann::json;

namespace {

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

}  // namespace

asio::awaitable<void> write_frame(ByteStream& stream, std::string_view text) {
  if (text.size() > FRAME_MAX) throw IoError(ErrorKind::InvalidInput, "control frame too large");
  std::vector<std::uint8_t> buf(2 + text.size());
  buf[0] = static_cast<std::uint8_t>(text.size() & 0xFF);
  buf[1] = static_cast<std::uint8_t>(text.size() >> 8);
  std::memcpy(buf.data() + 2, text.data(), text.size());
  co_await stream.write_all(buf);
}

std::string rules_frame() {
  const auto h = hooks();
  std::string lists = R"({"allow":[],"deny":[]})";
  if (h && h->user_rules_json) lists = h->user_rules_json();
  auto rules = json::parse(lists, nullptr, false);
  if (rules.is_discarded() || !rules.is_object()) rules = json::object();
  rules["categories_off"] = h && h->categories_off ? h->categories_off() : std::uint16_t{0};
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
