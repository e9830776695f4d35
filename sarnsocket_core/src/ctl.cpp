// The control channel's process-wide state: policy hooks, wall clock, configuration flags, the app
// tag, the notes queue for the host and the cursor. The capability gate, verdicts and the control
// stream have files of their own (ctl_caps_gate.cpp, ctl_verdicts.cpp, ctl_stream.cpp).
#include "ctl_shared.hpp"
#include "sarnsocket/text.hpp"

#include <chrono>
#include <deque>
#include <mutex>

namespace ss::ctl {

using json = nlohmann::json;

// ---- policy hooks --------------------------------------------------------------------------

namespace {
std::mutex g_hooks_mutex;
std::shared_ptr<const PolicyHooks> g_hooks;
}  // namespace

// Hands out a shared owner, so a caller can go on using its set after set_policy_hooks has
// replaced it. Null until hooks are first set.
std::shared_ptr<const PolicyHooks> hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

// ---- wall clock ------------------------------------------------------------------------------

namespace {
std::mutex g_clock_mutex;
std::function<std::int64_t()> g_wall_clock;
}  // namespace

std::uint64_t now_ms() {
  std::function<std::int64_t()> f;
  {
    // The clock is copied under the lock and called outside it, so it may itself call
    // set_wall_clock_ms without a deadlock.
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
  // A negative time would turn into a huge unsigned number, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Lifts the cell to v and never lowers it. A failed exchange reloads cur, so the loop ends as soon
// as another thread has stored v or more.
void raise(std::atomic<std::uint64_t>& cell, std::uint64_t v) {
  auto cur = cell.load();
  while (cur < v && !cell.compare_exchange_weak(cur, v)) {
  }
}

// ---- notes queue -----------------------------------------------------------------------------

namespace {
std::mutex g_notes_mutex;
std::deque<std::string> g_notes;
}  // namespace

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

// Invalid UTF-8 is replaced on output, where the library's default handler would throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Moves the cursors for one note and tells whether either changed. The sequence number counts only
// for broadcast notes; a plausible ts raises SINCE.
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
    // Notes of this scope leave both cursors alone, ts included.
    return false;
  }
  if (auto ts = non_negative_int(note, "ts"); ts && plausible(*ts, now, false)) raise(SINCE, *ts);
  return SINCE.load() != since0 || BROADCAST_SEQ.load() != seq0;
}

// Measures nesting in one pass without recursion, so over-deep text is refused before it is
// parsed. With a limit of 2, [[1]] passes and [[[1]]] fails. Whether brackets match is left to the
// parser.
bool depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string.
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

std::string caps_note(bool acked) {
  return acked ? R"({"payload":{"acked":true},"seq":0,"ts":0,"type":"caps"})"
               : R"({"payload":{"acked":false},"seq":0,"ts":0,"type":"caps"})";
}

std::string cursor_frame() {
  return "{\"broadcast_seq\":" + std::to_string(BROADCAST_SEQ.load()) + ",\"since\":" + std::to_string(SINCE.load()) +
         "}";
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
    // The limit counts kept characters, not input: "my app_1" yields "myapp1".
    if (tag.size() == APP_TAG_MAX) break;
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) tag += c;
  }
  APP_TAG.set(std::move(tag));
}

std::string app_tag() { return APP_TAG.get().value_or(""); }

Caps caps() { return Caps{CAP_BLOCKING.load(), CAP_MESSAGING.load()}; }

// Values from 100000000000 up are read as milliseconds, smaller ones as seconds, and either may
// lie up to one day ahead of now. With now at 1700000000000 the limit in seconds is 1700086400.
// There is no lower bound. The exemption passes values under 1000000000 whatever the clock says.
bool plausible(std::uint64_t v, std::uint64_t now, bool small_exemption) {
  if (small_exemption && v < 1000000000ULL) return true;
  if (v >= 100000000000ULL) return v <= now + 86400000ULL;
  return v <= now / 1000 + 86400ULL;
}

void load_config_flags(std::string_view config_json) {
  const auto doc = json::parse(config_json.begin(), config_json.end(), nullptr, false);
  // Text that does not parse leaves flags and cursors as they were.
  if (doc.is_discarded()) return;
  auto switch_on = [&](const char* key) {
    if (!doc.is_object()) return false;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) return false;
    auto en = it->find("enabled");
    return en != it->end() && en->is_boolean() && en->get<bool>();
  };
  // Either switch turns on both capabilities; with neither, both are turned off.
  const bool on = switch_on("protection") || switch_on("messaging");
  CAP_BLOCKING = on;
  CAP_MESSAGING = on;
  if (!doc.is_object()) return;
  auto cur = doc.find("ctl_cursor");
  if (cur == doc.end() || !cur->is_object()) return;
  const auto now = now_ms();
  // Stored cursors go through raise, so an older configuration cannot move them back.
  if (auto v = non_negative_int(*cur, "since"); v && plausible(*v, now, true)) raise(SINCE, *v);
  if (auto v = non_negative_int(*cur, "broadcast_seq"); v && plausible(*v, now, true)) raise(BROADCAST_SEQ, *v);
}

void begin_generation() {
  GENERATION.fetch_add(1);
  // A new generation starts out unprotected until the marker is set again.
  PROTECTED.store(0);
}

bool protected_session() { return PROTECTED.load() != 0; }

// ---- notes -----------------------------------------------------------------------------------

void push_note(std::string note) {
  std::lock_guard lock(g_notes_mutex);
  // When the queue is full the oldest note gives way to the new one.
  if (g_notes.size() >= NOTES_MAX) g_notes.pop_front();
  g_notes.push_back(std::move(note));
}

std::string drain_notes() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(g_notes_mutex);
    // The swap empties the queue in one short step, and the joining runs without the lock. Notes
    // are joined as they are, so each must already be valid JSON; an empty queue gives [].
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
  // Only a refusal is queued here; push_caps_note reports both outcomes.
  if (!acked) push_note(caps_note(false));
}

void push_caps_note(bool acked) { push_note(caps_note(acked)); }

void push_cursor() {
  push_note("{\"payload\":{\"broadcast_seq\":" + std::to_string(BROADCAST_SEQ.load()) +
            ",\"since\":" + std::to_string(SINCE.load()) + "},\"seq\":0,\"ts\":0,\"type\":\"cursor\"}");
}

bool note_cursor(std::string_view note_json, std::uint64_t seq) {
  const auto note = json::parse(note_json.begin(), note_json.end(), nullptr, false);
  // Unparsable text is handled as null, which has neither scope nor ts and so moves no cursor.
  return note_cursor_json(note.is_discarded() ? json() : note, seq);
}

std::optional<ParsedNote> parse_note(std::string_view body) {
  // The depth check must come before the parse, since it bounds the nesting the parser and dump
  // have to deal with.
  if (!depth_within(body, JSON_DEPTH_MAX)) return std::nullopt;
  const auto note = json::parse(body.begin(), body.end(), nullptr, false);
  if (note.is_discarded()) return std::nullopt;
  // The note is written out again from its parsed form, and a missing or negative seq becomes 0.
  return ParsedNote{dump(note), non_negative_int(note, "seq").value_or(0)};
}

}  // namespace ss::ctl
