#include "TunnelExtension/guardian_work.hpp"

#include "TunnelExtension/sarn_socket_packet_tunnel_provider.hpp"
#include "TunnelExtension/strand_timer.hpp"

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/guardian/score_settings.hpp>

namespace sarn::tunnel {

bool isGuardianOn() {
  if (!kit::GuardianScoreSettings::current().enabled) return false;
  const auto store = kit::BrandRuntime::shared()->defaults();
  if (!store || !store->objectForKey(kit::GuardianMessage::enabledKey)) return true;
  return store->boolForKey(kit::GuardianMessage::enabledKey);
}

std::shared_ptr<GuardianWork> GuardianWork::create(Options options) {
  return std::shared_ptr<GuardianWork>(new GuardianWork(std::move(options)));
}

GuardianWork::GuardianWork(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = rt::steady_clock();
  if (!options_.passes) options_.passes = std::make_shared<GuardianPasses>();
}

GuardianWork::~GuardianWork() { cancelTimers(); }

void GuardianWork::attach(std::weak_ptr<SarnSocketPacketTunnelProvider> provider) { provider_ = std::move(provider); }

SerialQueue* GuardianWork::queue() const {
  auto p = provider();
  return p ? &p->guardianQueue() : nullptr;
}

std::shared_ptr<kit::SharedDefaults> GuardianWork::store() const {
  auto p = provider();
  return p && p->environment().brand ? p->environment().brand->defaults() : nullptr;
}

void GuardianWork::log(std::string_view message) const {
  if (auto p = provider()) p->log(message);
}

double GuardianWork::nowSeconds() const {
  auto p = provider();
  const auto now = p ? p->environment().clock() : systemNow();
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

void GuardianWork::saveStatsIfChanged(const kit::FirstPartyStats& before) {
  if (session_.fpStats == before) return;
  if (auto s = store()) session_.fpStats.save(s.get());
}

void GuardianWork::resetGuardianSession() {}
void GuardianWork::loadGuardianState() {}
void GuardianWork::startTimers() {}
void GuardianWork::cancelTimers() {}
void GuardianWork::finishGuardian() {}
std::optional<std::string> GuardianWork::handleGuardianMessage(const std::string&) { return std::nullopt; }
void GuardianWork::startNotesTimer() {}
void GuardianWork::drainControlNotes() {}
void GuardianWork::drainLeftoverNotes() {}
void GuardianWork::applyRulesDocument(const nlohmann::json&) {}
kit::GuardianSnapshot GuardianWork::sanitizedSnapshot() { return {}; }
std::string GuardianWork::sanitizeFlows(const std::string& flowsJSON) { return flowsJSON; }

void GuardianWork::applyAutoRules() { options_.passes->applyAutoRules(*this); }
void GuardianWork::scorePass() { options_.passes->scorePass(*this); }
void GuardianWork::publishWidgetState(kit::WidgetTunnelState::Phase phase) {
  options_.passes->publishWidgetState(*this, phase);
}
void GuardianWork::postFlowAlerts() { options_.passes->postFlowAlerts(*this); }

std::string GuardianWork::mergeUserRules(const std::string& rulesJSON, std::string_view, std::string_view, std::int64_t) {
  return rulesJSON;
}
std::vector<std::string> GuardianWork::ruleParts(std::string_view) { return {}; }
std::int64_t GuardianWork::parseMask(std::string_view) { return 0; }

}  // namespace sarn::tunnel
