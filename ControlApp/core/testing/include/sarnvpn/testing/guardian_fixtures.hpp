// Scripted Guardian answers for the test tunnels (sarn-fake-tunneld --guardian DIR and
// FakeVpnService::answerGuardianFrom): every message that starts with "guardian-" is appended as a
// line to DIR/messages.log, and answered with the bytes of the file DIR/<message> when there is
// one (a message with characters other than letters, digits, "-", "_", "." and ":" never names a
// file; ":" is read as "_"). No file: no answer.
#pragma once

#include <SarnVPNKit/guardian/records.hpp>
#include <platform/tunnel_control/protocol.hpp>

#include <cstdint>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::app::testing {

// One row of a tunnel's flow table on port 443, for the fixture files and scripted tables.
inline kit::GuardianFlow guardianFlowRow(std::string host, std::int64_t connections, std::int64_t bytesUp,
                                         std::int64_t bytesDown, std::int64_t blocked = 0) {
  kit::GuardianFlow f;
  f.host = std::move(host);
  f.ports = {443};
  f.connections = connections;
  f.bytesUp = bytesUp;
  f.bytesDown = bytesDown;
  f.blocked = blocked;
  return f;
}

inline constexpr std::string_view kGuardianMessageLog = "messages.log";

inline bool isGuardianMessage(std::string_view text) { return text.starts_with("guardian-"); }

// Logs the message and reads its fixture; none when the message is not a Guardian one.
inline std::optional<std::optional<platform::Bytes>> guardianFixtureReply(const std::filesystem::path& dir,
                                                                          std::string_view text) {
  if (!isGuardianMessage(text)) return std::nullopt;
  std::ofstream(dir / kGuardianMessageLog, std::ios::app) << text << "\n";
  std::string name;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return std::optional<platform::Bytes>();
    name += c == ':' ? '_' : c;
  }
  std::ifstream in(dir / name, std::ios::binary);
  if (!in) return std::optional<platform::Bytes>();
  return std::optional<platform::Bytes>(
      platform::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// The messages logged so far, in order.
inline std::vector<std::string> guardianMessagesLogged(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  std::ifstream in(dir / kGuardianMessageLog);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace sarn::app::testing
