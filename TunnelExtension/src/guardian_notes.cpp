// The core's notes drained into the Guardian session and the stored cursor.
#include "TunnelExtension/guardian_work.hpp"

#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"
#include "guardian_json.hpp"

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/sarn_socket_client.hpp>

#include <utility>

namespace sarn::tunnel {
namespace {

using namespace guardian_json;
// Both drains below write this one key through storeCursor, so a later cursor note replaces an
// earlier one.
constexpr std::string_view kCursorKey = "ctlCursor";

// The text as a JSON array of objects; none when it is anything else.
std::optional<ojson> noteArray(const std::string& text) {
  // The false argument turns parse exceptions off; bad text comes back as a discarded value, which
  // the next check catches.
  auto parsed = ojson::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  // One element that is not an object rejects the whole array: [{"type":"caps"},3] gives none, so
  // the caps note is not applied either.
  for (const auto& note : parsed)
    if (!note.is_object()) return std::nullopt;
  return parsed;
}

const ojson& payloadOf(const ojson& note) {
  // The static empty object lets a reference be returned in both cases; otherwise the result
  // points into note and must not outlive it.
  static const ojson empty = ojson::object();
  const auto it = note.find("payload");
  return it != note.end() && it->is_object() ? *it : empty;
}

std::optional<std::string> typeOf(const ojson& note) {
  const auto it = note.find("type");
  if (it == note.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing member and one of another type, such as the string "true" or the number 1, both read
// as none; drainControlNotes takes that as false.
std::optional<bool> boolMember(const ojson& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Does nothing without a store, and leaves the earlier cursor in place when the payload gives no
// compact text.
void storeCursor(kit::SharedDefaults* store, const ojson& payload) {
  if (!store) return;
  if (auto text = compact(payload)) store->setObject(kit::Object(std::move(*text)), kCursorKey);
}

}  // namespace

void GuardianWork::drainControlNotes() {
  const std::string text = core().drainNotesJSON();
  if (text != "[]") {
    if (const auto notes = noteArray(text)) {
      for (const auto& note : *notes) {
        const auto& payload = payloadOf(note);
        const auto type = typeOf(note);
        auto& g = session_.gSession;
        if (type == "caps") {
          g.capsAcknowledged = boolMember(payload, "acked").value_or(false);
          // Without acknowledged caps an earlier protection report no longer counts. The fields go
          // back to unset, which differs from protection reported as off.
          if (!*g.capsAcknowledged) {
            g.protectionEnabled.reset();
            g.protectionListVersion.reset();
            g.protectionFeedDate.reset();
          }
        } else if (type == "cursor") {
          storeCursor(store().get(), payload);
        } else if (type == "protection") {
          g.protectionEnabled = boolMember(payload, "enabled").value_or(false);
          const auto version = payload.find("list_version");
          // An absent or null version clears the field, a string is kept as it is, and other JSON
          // is kept as compact text, so the number 7 becomes "7".
          if (version == payload.end() || version->is_null()) {
            g.protectionListVersion.reset();
          } else if (version->is_string()) {
            g.protectionListVersion = version->get<std::string>();
          } else {
            g.protectionListVersion = compact(*version);
          }
          const auto feed = payload.find("feed_date");
          g.protectionFeedDate =
              feed != payload.end() && feed->is_string() ? std::optional(feed->get<std::string>()) : std::nullopt;
        } else if (type == "rules") {
          applyRulesDocument(nlohmann::json(payload));
        } else {
          // Notes of other types, and notes with no type, are queued; past kPendingNotesKept the
          // oldest go first.
          session_.pendingNotes.push_back(note);
          while (session_.pendingNotes.size() > kPendingNotesKept) session_.pendingNotes.pop_front();
        }
      }
    }
  }
  // Reached on an empty or unreadable drain too, so the notes timer also drives the widget state
  // and the alerts; GuardianPassRunner spaces both out.
  publishWidgetState(kit::WidgetTunnelState::Phase::on);
  postFlowAlerts();
}

// Runs before a session is reset and again when the Guardian finishes. Only the cursor is kept,
// since applying the other notes would carry one session's caps, protection or rules into another.
void GuardianWork::drainLeftoverNotes() {
  const std::string text = core().drainNotesJSON();
  if (text == "[]") return;
  const auto notes = noteArray(text);
  if (!notes) return;
  const auto s = store();
  for (const auto& note : *notes) {
    if (typeOf(note) != "cursor") continue;
    // A cursor note without an object payload is skipped, which leaves the stored cursor as it
    // was.
    const auto payload = note.find("payload");
    if (payload != note.end() && payload->is_object()) storeCursor(s.get(), *payload);
  }
  log("guardian: discarded " + std::to_string(notes->size()) + " note(s) from the previous session");
}

}  // namespace sarn::tunnel
