// The records of the tunnel daemon's control protocol and their JSON forms: saved VPN configurations,
// tunnel statuses, request and reply bodies. Both ends read and write them through this header, so
// the daemon and the app cannot drift apart on a field.
#pragma once

#include <platform/date.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sarn::platform {

using Bytes = std::vector<std::uint8_t>;

// The connection status as the VPN preferences report it (raw values on the wire).
enum class VpnStatus : int {
  invalid = 0,  // no configuration with that identifier
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};
std::optional<VpnStatus> vpnStatusFromRaw(std::int64_t raw);

// Why the last run of a tunnel ended.
struct TunnelError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  friend bool operator==(const TunnelError&, const TunnelError&) = default;
};

struct TunnelStatus {
  VpnStatus status = VpnStatus::disconnected;
  std::optional<Date> connectedDate;
  std::optional<TunnelError> lastError;
  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

struct IdentifiedStatus {
  std::string identifier;
  TunnelStatus status;
  friend bool operator==(const IdentifiedStatus&, const IdentifiedStatus&) = default;
};

// One saved VPN configuration.
struct TunnelConfiguration {
  std::string identifier;
  std::string providerBundleIdentifier;
  std::string serverAddress;
  std::string localizedDescription;
  nlohmann::json providerConfiguration = nlohmann::json::object();
  bool enabled = false;
  friend bool operator==(const TunnelConfiguration&, const TunnelConfiguration&) = default;
};

namespace tunnel_control {

inline constexpr std::size_t kMaxTextBytes = 1024;                   // each text of a configuration
inline constexpr std::size_t kMaxProviderConfigurationBytes = 64 * 1024;  // as compact JSON
inline constexpr std::size_t kMaxConfigurations = 16;
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxWgtcpProfileBytes = 16 * 1024;  // as compact JSON  // deeper documents are refused before anything walks them

// Error codes on the wire.
inline constexpr std::string_view kBadRequest = "bad-request";
inline constexpr std::string_view kUnknownOp = "unknown-op";
inline constexpr std::string_view kTooLarge = "too-large";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kNoConfiguration = "no-configuration";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kNotThisTunnel = "not-this-tunnel";
inline constexpr std::string_view kNotRunning = "not-running";
// Client side only: the daemon cannot be reached, did not answer in time, or broke the protocol.
inline constexpr std::string_view kNoDaemon = "no-daemon";

// What the app shows when the daemon is absent.
inline constexpr std::string_view kServiceNotRunningText = "The tunnel service is not running.";

}  // namespace tunnel_control

// A refused operation: a wire code and an English message.
struct ControlFailure {
  std::string code;
  std::string message;
  friend bool operator==(const ControlFailure&, const ControlFailure&) = default;
};

// A value or the failure that took its place.
template <typename T>
class ControlResult {
 public:
  ControlResult() = default;  // a default T (coroutine machinery needs one)
  ControlResult(T value) : v_(std::move(value)) {}                 // NOLINT: implicit by design
  ControlResult(ControlFailure failure) : v_(std::move(failure)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const ControlFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, ControlFailure> v_;
};

template <>
class ControlResult<void> {
 public:
  ControlResult() = default;
  ControlResult(ControlFailure failure) : failure_(std::move(failure)) {}  // NOLINT
  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  const ControlFailure& failure() const { return *failure_; }

 private:
  std::optional<ControlFailure> failure_;
};

namespace tunnel_control {

// ---- JSON forms --------------------------------------------------------------------------------

nlohmann::json toJson(const TunnelConfiguration& c);
nlohmann::json toJson(const TunnelError& e);
// The status fields of a reply or event: "status", "connectedDate", "lastError" (null when none).
void putStatus(nlohmann::json& into, const TunnelStatus& s);

// Reads a configuration; every field present must have its type and fit its limit. Absent texts
// are empty, an absent provider configuration is empty, an absent "enabled" is false. The error
// names the first field at fault.
ControlResult<TunnelConfiguration> configurationFromJson(const nlohmann::json& j);
// Reads the status fields written by putStatus.
ControlResult<TunnelStatus> statusFromJson(const nlohmann::json& j);

// Parses one frame's text: a JSON document no deeper than kMaxJsonDepth. Invalid UTF-8 fails.
std::optional<nlohmann::json> parseDocument(std::string_view text);
// Compact JSON; invalid UTF-8 in texts becomes U+FFFD rather than failing.
std::string serialize(const nlohmann::json& j);

// Standard Base64 with padding.
std::string base64Encode(const Bytes& data);
// Strict: canonical padding, no white space. None for anything else.
std::optional<Bytes> base64Decode(std::string_view text);

// ---- requests (the daemon's reading) -----------------------------------------------------------

// A frame that names an integer "id" and a text "op". The id is kept as sent (signed or unsigned).
struct Request {
  nlohmann::json id;
  std::string op;
  nlohmann::json body;  // the whole object
};
// None when the frame is not such an object: the daemon answers bad-request with a null id and closes.
std::optional<Request> parseRequest(std::string_view frame);

struct PrefsLoad {};
struct PrefsSave {
  TunnelConfiguration configuration;
};
struct Start {
  std::string identifier;
  std::optional<nlohmann::json> options;  // an object, or none for null or absent
};
struct Stop {
  std::string identifier;
};
struct StatusQuery {
  std::string identifier;
};
struct Message {
  std::string identifier;
  Bytes data;
  bool reply = true;
};
struct Subscribe {};
// The WireGuard-over-TCP profile, private key included, for the daemon's own state: none removes it.
struct WgtcpProfile {
  std::optional<nlohmann::json> profile;
};
using Operation = std::variant<PrefsLoad, PrefsSave, Start, Stop, StatusQuery, Message, Subscribe, WgtcpProfile>;

// The operation a request asks for; unknown-op or bad-request (with the reason) otherwise.
ControlResult<Operation> parseOperation(const Request& request);

// ---- replies and events (both ends) ------------------------------------------------------------

nlohmann::json okReply(const nlohmann::json& id);
nlohmann::json errorReply(const nlohmann::json& id, std::string_view code, std::string_view message);
nlohmann::json statusEvent(const IdentifiedStatus& s);
// The whole frame of a successful "message" reply: the bytes encodeFrame(serialize(reply)) gives for
// okReply(id) with "data" (the Base64 of `data`, or null), written straight into one buffer of its
// exact size, so a large reply is neither copied into a JSON tree nor scanned for escapes. None when
// the payload would be over kMaxFrameBytes.
std::optional<std::string> messageReplyFrame(const nlohmann::json& id, const std::optional<Bytes>& data);

// A frame the client received: a reply to a request, a status event, or an event of another kind
// (ignored, so the daemon may add events).
struct Reply {
  std::int64_t id = 0;
  bool ok = false;
  nlohmann::json body;  // the whole object
  ControlFailure failure;  // when not ok
};
struct StatusEventFrame {
  IdentifiedStatus status;
};
struct OtherEvent {};
using Incoming = std::variant<Reply, StatusEventFrame, OtherEvent>;

// Fails (code bad-request, with the reason) on anything a well-behaved daemon never sends: no
// object, no integer "id" nor text "event", no boolean "ok", a status outside 0-5.
ControlResult<Incoming> parseIncoming(std::string_view frame);

// Typed readings of a successful reply's body.
ControlResult<std::vector<TunnelConfiguration>> configurationsFromReply(const nlohmann::json& body);
ControlResult<TunnelConfiguration> configurationFromReply(const nlohmann::json& body);
ControlResult<std::vector<IdentifiedStatus>> statusesFromReply(const nlohmann::json& body);
// "data": Base64 text, or null for no data.
ControlResult<std::optional<Bytes>> messageDataFromReply(const nlohmann::json& body);

}  // namespace tunnel_control
}  // namespace sarn::platform
