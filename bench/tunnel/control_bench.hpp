// What the tunnel daemon's control-socket benchmarks share: the fixture's provider served behind
// the real control socket and connected, and app messages as the app sends them.
#pragma once

#include <SarnVPNKit/shared_keys.hpp>
#include "provider_work_fixture.hpp"
#include "samples.hpp"

#include <platform/tunnel_control/protocol.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace sarn::tunnel::bench {

// About 50 keys as the app and the daemons leave them, "config" 150 KB.
inline void fillStore(kit::SharedDefaults& store) {
  std::mt19937 random(7);
  std::string config = "{\"transport\":{\"sarnsocket\":{\"entries\":[";
  while (config.size() < 150 * 1024) config += "{\"host\":\"exit-" + std::to_string(random()) + ".example\",\"port\":443},";
  config.back() = ']';
  config += "}}}";
  std::vector<std::pair<std::string, std::optional<kit::Object>>> values{{"config", kit::Object(config)}};
  for (int i = 0; i < 46; ++i) values.emplace_back("setting" + std::to_string(i), kit::Object("value " + std::to_string(random())));
  kit::Object::Dictionary days;
  for (int d = 1; d <= 14; ++d) days.emplace("2026-12-" + std::string(d < 10 ? "0" : "") + std::to_string(d), kit::Object(1'000'000 * d));
  values.emplace_back("dailyBytes", kit::Object(std::move(days)));
  values.emplace_back("lifetimeBytes", kit::Object("123456789012"));
  values.emplace_back(kit::SharedKeys::tunnelHeartbeat.name, kit::Object(1.7e9));
  store.setObjects(values);
}

// The fixture's provider behind the real control socket, connected through it, with one client
// connection. Build the fixture's store first: the tunnel starts here.
class ConnectedTunnel {
 public:
  explicit ConnectedTunnel(testing::WorkFixture& f) : served_(f), connection_(served_.connect()), id_(served_.connectTunnel(connection_)) {}

  // The request the app sends for the message `text`, a reply wanted.
  nlohmann::json message(std::string_view text) const {
    return {{"op", "message"},
            {"identifier", id_},
            {"data", platform::tunnel_control::base64Encode(platform::Bytes(text.begin(), text.end()))},
            {"reply", true}};
  }
  nlohmann::json status() const { return {{"op", "status"}, {"identifier", id_}}; }
  // The saved configuration the tunnel runs.
  const std::string& identifier() const { return id_; }
  // One round trip; whether it came back "ok".
  bool request(const nlohmann::json& body) {
    const auto reply = connection_.request(body);
    return reply && reply->value("ok", false);
  }
  // One round trip; the reply's "data" text, none when it failed or carried none.
  std::optional<std::string> requestData(const nlohmann::json& body) {
    const auto reply = connection_.request(body);
    if (!reply || !reply->value("ok", false)) return std::nullopt;
    const auto it = reply->find("data");
    if (it == reply->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

 private:
  testing::ServedTunnel served_;
  testing::ControlConnection connection_;
  std::string id_;
};

}  // namespace sarn::tunnel::bench
