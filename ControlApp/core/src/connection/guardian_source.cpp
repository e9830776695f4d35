#include <sarnvpn/connection/guardian_source.hpp>

#include <platform/tunnel_control/protocol.hpp>
#include <runtime/log.hpp>
#include <runtime/utf8.hpp>

namespace sarn::app {

void LiveGuardianSource::raw(std::string_view message, std::function<void(std::optional<Bytes>)> done) {
  Bytes data(message.begin(), message.end());
  // The answer may wait in the main queue after the controller is gone: it must not keep the
  // session, whose client belongs to a run time that goes with the controller.
  preferences_->loadAll([weak = std::weak_ptr<TunnelSession>(session_), bundle = bundleID_, data = std::move(data),
                         done = std::move(done)](ControlResult<VpnPreferences::Configurations> list) mutable {
    const auto session = weak.lock();
    if (!list || !session) return done(std::nullopt);
    // Only the first of the tunnel's configurations is asked; a second one is never tried.
    const TunnelConfiguration* c = VpnPreferences::firstTunnel(list.value(), bundle);
    if (!c || session->status(c->identifier).status != VpnStatus::connected) return done(std::nullopt);
    session->sendMessage(c->identifier, std::move(data), std::move(done));
  });
}

std::optional<kit::GuardianSnapshot> LiveGuardianSource::decodeSnapshot(const Bytes& reply) {
  const auto doc = platform::tunnel_control::parseDocument(
      std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  if (!doc) return std::nullopt;
  return kit::GuardianSnapshot::fromJSON(*doc);
}

void LiveGuardianSource::snapshot(std::string_view message, SnapshotDone done) {
  raw(message, [done = std::move(done)](std::optional<Bytes> reply) {
    done(reply ? decodeSnapshot(*reply) : std::nullopt);
  });
}

void LiveGuardianSource::notes(NotesDone done) {
  raw(kNotes, [done = std::move(done)](std::optional<Bytes> reply) {
    if (!reply) return done(std::nullopt);
    std::string text(reply->begin(), reply->end());
    if (!sarn::utf8::valid(text)) return done(std::nullopt);
    done(std::move(text));  // an empty reply is the empty text, not none
  });
}

FirstPartyFiltered::SetProvider FirstPartyFiltered::defaultSet() {
  return [] { return kit::FirstParty::current(); };
}

void FirstPartyFiltered::snapshot(std::string_view message, SnapshotDone done) {
  base_->snapshot(message, [provider = firstParty_, done = std::move(done)](std::optional<kit::GuardianSnapshot> snap) {
    if (!snap) return done(std::nullopt);
    const auto set = provider ? provider() : nullptr;
    if (!set) return done(std::move(snap));
    auto [clean, hidden] = set->sanitize(std::move(*snap));
    if (!hidden.empty())
      SARN_LOG_INFO("sarnvpn", "[firstparty] snapshot: {} block event host(s) hidden", hidden.size());
    done(std::move(clean));
  });
}

void FirstPartyFiltered::notes(NotesDone done) { base_->notes(std::move(done)); }

}  // namespace sarn::app
