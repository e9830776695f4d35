// What the tunnel daemon's control-socket benchmarks share: the fixture's provider served behind
// the real control socket and connected, and app messages as the app sends them.
#pragma once

#include "provider_work_fixture.hpp"
#include "samples.hpp"

#include <platform/tunnel_control/protocol.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace sarn::tunnel::bench {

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
