/*
 * Picks the flows worth asking the guardian service about and builds the HTTP requests that carry
 * them. Scoring and scanning both drop hosts that are the guardian's own or first-party. Scoring
 * also skips hosts the cache does not want scored and ranks the rest, while scanning keeps the
 * input order. The chosen flows become a JSON host list inside a POST body. Nothing is sent here:
 * the caller gets a request, or none if the body cannot be written.
 */
#include <SarnVPNKit/guardian/scorer.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/endpoints.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace sarn::kit {

using json = nlohmann::json;

namespace {

bool eligible(const GuardianFlow& flow, const FirstPartySet& firstParty) {
  return !GuardianEndpoints::isOwn(flow.host) && !firstParty.matches(flow.host);
}

}  // namespace

std::vector<GuardianFlow> GuardianScorer::batch(const std::vector<GuardianFlow>& flows, const GuardianScoreCache& cache,
                                                std::int64_t limit, const FirstPartySet& firstParty, platform::Date now) {
  // Clamped while still signed: a limit of -1 becomes 0 here, where a direct cast would make it a
  // huge size.
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, maxHosts));
  if (n == 0) return {};
  std::vector<const GuardianFlow*> kept;
  for (const auto& flow : flows)
    if (eligible(flow, firstParty) && cache.needsScore(flow.host, now)) kept.push_back(&flow);
  // Sorting pointers means only the chosen flows are copied. An unusual flow of 10 bytes goes
  // before an ordinary one of 5000, and ties keep their input order.
  std::stable_sort(kept.begin(), kept.end(), [](const GuardianFlow* a, const GuardianFlow* b) {
    if (a->unusual != b->unusual) return a->unusual;
    return a->totalBytes() > b->totalBytes();
  });
  kept.resize(std::min(kept.size(), n));
  std::vector<GuardianFlow> out;
  out.reserve(kept.size());
  for (const GuardianFlow* flow : kept) out.push_back(*flow);
  return out;
}

std::vector<GuardianFlow> GuardianScorer::scanFlows(const std::vector<GuardianFlow>& flows, const FirstPartySet& firstParty) {
  std::vector<GuardianFlow> out;
  for (const auto& flow : flows) {
    if (out.size() == maxHosts) break;
    if (eligible(flow, firstParty)) out.push_back(flow);
  }
  return out;
}

json GuardianScorer::hostsPayload(const std::vector<GuardianFlow>& flows) {
  json out = json::array();
  for (const auto& flow : flows) {
    json host{{"host", flow.host}, {"ports", flow.ports}};
    if (flow.isAddress()) host["ips"] = json::array({flow.host});
    out.push_back(std::move(host));
  }
  return out;
}

std::optional<platform::HttpRequest> GuardianScorer::request(std::string_view url, const json& body) {
  platform::HttpRequest r;
  try {
    r.body = body.dump();
  } catch (const json::exception&) {
    // dump() throws on a string that is not valid UTF-8, so one such host name means no request at
    // all.
    return std::nullopt;
  }
  r.method = "POST";
  r.url = std::string(url);
  r.headers = {{"Content-Type", "application/json"}, {"X-App-Key", BrandRuntime::shared()->cashierKey()}};
  r.limits.connect = timeout;
  r.limits.idle = timeout;
  r.limits.total = timeout;
  r.limits.maxBodyBytes = maxReplyBytes;
  return r;
}

std::optional<platform::HttpRequest> GuardianScorer::scoreRequest(std::string_view cid, const std::vector<GuardianFlow>& flows) {
  // The flows go in as given, unlike in scanRequest, so a caller that wants them filtered and
  // ranked runs batch first.
  return request(GuardianEndpoints::score(), json{{"cid", cid}, {"hosts", hostsPayload(flows)}});
}

std::optional<platform::HttpRequest> GuardianScorer::scanRequest(std::string_view cid, const std::vector<GuardianFlow>& flows,
                                                                 std::string_view lang, const FirstPartySet& firstParty) {
  return request(GuardianEndpoints::scan(),
                 json{{"cid", cid}, {"hosts", hostsPayload(scanFlows(flows, firstParty))}, {"lang", lang}});
}

platform::HttpSession GuardianScorer::baseConfiguration() { return platform::HttpSession::direct(); }

std::optional<platform::HttpSession> GuardianScorer::tunnelSession(std::uint16_t socksPort, bool) {
  return platform::HttpSession::tunnelSession(socksPort);
}

}  // namespace sarn::kit
