// The control relation with the exit: capability flags and gates, the hello texts, the notes queue
// and its cursors, stream flags and verdicts, and the control stream that carries notes one way and
// the user's rules the other way.
#pragma once

#include "sarnsocket/byte_stream.hpp"
#include "sarnsocket/error.hpp"
#include "sarnsocket/hello.hpp"  // CAP_BLOCKING, CAP_MESSAGING, APP_TAG and the hello texts

#include <runtime/clock.hpp>
#include <runtime/wait_queue.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ss::ctl {

// ---- constants -------------------------------------------------------------------------------

inline constexpr std::size_t NOTES_MAX = 200;
inline constexpr std::size_t APP_TAG_MAX = 24;
inline constexpr std::uint8_t ACK_BYTE = 0xC0;
inline constexpr std::size_t FRAME_MAX = 65535;
inline constexpr int JSON_DEPTH_MAX = 128;

// ---- process-wide state ----------------------------------------------------------------------

inline std::atomic<std::uint64_t> SINCE{0};
inline std::atomic<std::uint64_t> BROADCAST_SEQ{0};
// The stop path raises GENERATION and zeroes PROTECTED first (see begin_generation).
inline std::atomic<std::uint64_t> GENERATION{0};
inline std::atomic<std::uint64_t> PROTECTED{0};

// ---- what the traffic policy supplies --------------------------------------------------------
// The policy module installs these at static-initialisation time or at core start; until then
// the defaults below apply (empty user lists, nothing recorded, nothing allow-listed, no
// category off).
struct PolicyHooks {
  // {"allow":[...],"deny":[...]}
  std::function<std::string()> user_rules_json;
  // Records a verdict event (noted / refused).
  std::function<void(std::string_view host, std::uint16_t port, std::uint16_t code, std::string_view text,
                     bool refused)>
      note_event;
  // True when the normalised host (see normalize_host) is on the user's allow list. Installs empty
  // user lists on first use, without publishing.
  std::function<bool(std::string_view normalized_host)> allow_listed;
  // The category off-mask of the user's rules, sent in the rules frame (0 without a hook).
  std::function<std::uint16_t()> categories_off;
};
void set_policy_hooks(PolicyHooks hooks);

// ---- functions behind the C interface ----------------------------------------------------------

// Keeps "-", 0-9, A-Z, a-z, at most 24 of them; replaces the app tag (also with the empty text).
void set_app_tag(std::string_view text);
std::string app_tag();
// Reads "protection"/"messaging" switches and "ctl_cursor" from a configuration document.
void load_config_flags(std::string_view config_json);
// "[" + queued notes joined with "," + "]", oldest first; empties the queue.
std::string drain_notes();
// Sends the current rules frame to every live control stream unless it equals the last one sent.
void publish_rules();
// First steps of a core stop: GENERATION + 1, PROTECTED = 0.
void begin_generation();

// ---- capability flags (hello texts: hello.hpp) -----------------------------------------------

struct Caps {
  bool blocking = false;
  bool messaging = false;
  bool any() const { return blocking || messaging; }
};
Caps caps();

// ---- notes and cursors -----------------------------------------------------------------------

void push_note(std::string note);
// Queues {"payload":{"acked":<acked>},"seq":0,"ts":0,"type":"caps"} when acked is false.
void note_carrier_caps(bool acked);
// Queues the caps note whatever the flag (the control stream's own note).
void push_caps_note(bool acked);
void push_cursor();
// Cursor plausibility; now_ms is the wall clock in ms since 1970 (0 before it).
bool plausible(std::uint64_t v, std::uint64_t now_ms, bool small_exemption);
// Raises the cursors from a note (a JSON text already parsed is passed as text here to keep the
// JSON library out of the header). True when either cursor moved.
bool note_cursor(std::string_view note_json, std::uint64_t seq);
bool protected_session();
// Wall clock for the plausibility rule; tests may replace it (ms since 1970, negative before it).
void set_wall_clock_ms(std::function<std::int64_t()> now);

// ---- capability gate -------------------------------------------------------------------------

class CapsGate {
 public:
  enum State : std::uint8_t { Waiting = 0, Acknowledged = 1, Legacy = 2, Retired = 3 };

  explicit CapsGate(std::shared_ptr<std::atomic<bool>> dead);
  static std::shared_ptr<CapsGate> make(std::shared_ptr<std::atomic<bool>> dead) {
    return std::make_shared<CapsGate>(std::move(dead));
  }

  // The control stream's acknowledgement; false when the legacy decision (or the end) came first,
  // in which case the carrier is marked dead.
  bool ack();
  // The carrier's connection ended.
  void retire();
  // The pool's capability wait: true when acknowledged within `limit`; otherwise moves the state to
  // Legacy (unless an acknowledgement won the race).
  asio::awaitable<bool> wait(sarn::rt::Clock& clock, sarn::rt::Clock::duration limit);

  State state() const { return static_cast<State>(state_.load()); }
  bool counted() const { return counted_.load(); }
  std::uint64_t generation() const { return generation_; }
  const std::shared_ptr<std::atomic<bool>>& dead() const { return dead_; }

 private:
  std::shared_ptr<std::atomic<bool>> dead_;
  std::mutex mutex_;
  std::shared_ptr<sarn::rt::WaitQueue> waiters_;
  std::uint64_t generation_;
  std::atomic<std::uint8_t> state_{Waiting};
  std::atomic<bool> counted_{false};
};

// ---- stream flags and verdicts ---------------------------------------------------------------

// The host as ss::text::normalize_host writes it, into `out`; empty where that gives none.
std::string_view normalize_host(std::string_view host, char (&out)[256]);
std::uint8_t stream_flags(std::string_view host);

struct Verdict {
  enum Kind : std::uint8_t { Accepted = 0, Noted = 1, Refused = 2 };
  Kind kind = Accepted;
  std::uint16_t code = 0;
  std::string text;
};
// Reads one verdict from the stream; IoError(InvalidData, "verdict byte 0x..") on a bad first byte,
// IoError(UnexpectedEof) when the stream ends early.
asio::awaitable<Verdict> read_verdict(ByteStream& stream);
// Noted: records; refused: records and throws IoError(PermissionDenied, "refused by exit").
void apply(std::string_view host, std::uint16_t port, const Verdict& verdict);

// The exit could not reach the destination (kind Other).
class DialFailed : public IoError {
 public:
  DialFailed() : IoError(ErrorKind::Other, "exit could not reach the destination") {}
};

// ---- control stream --------------------------------------------------------------------------

// length (u16 little-endian) + text; IoError(InvalidInput, "control frame too large") over 65535.
asio::awaitable<void> write_frame(ByteStream& stream, std::string_view text);
// {"rules":{"allow":[...],"categories_off":M,"deny":[...]}}
std::string rules_frame();
// Serves one stream the exit opened on a carrier with a gate; ends when the stream ends or fails.
asio::awaitable<void> run_control_stream(std::unique_ptr<ByteStream> stream, std::shared_ptr<CapsGate> gate);

// Parses a control-frame body as JSON (blanks allowed around it, nesting at most 128). Returns the
// note re-written compactly with sorted keys and its usable "seq" (0 when none); empty when the
// body is not JSON.
struct ParsedNote {
  std::string compact;
  std::uint64_t seq = 0;
};
std::optional<ParsedNote> parse_note(std::string_view body);

// Live control streams registered for publications (for tests and diagnostics).
std::size_t live_control_streams();

}  // namespace ss::ctl
