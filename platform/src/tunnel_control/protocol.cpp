/*
 * Translates between the JSON text of tunnel-control frames and typed values. A request passes
 * through parseRequest, which finds its id and op, and then parseOperation, which checks the
 * members that op needs. In the other direction parseIncoming sorts a frame into a reply, a status
 * event or another event, and the FromReply functions read the bodies of replies. Bad input comes
 * back as nullopt or a ControlFailure, and unknown members are ignored. Replies carrying message
 * data have a shortcut both ways: messageReplyFrame writes the exact layout that
 * canonicalMessageReply recognises, so changing one alone loses it.
 */
#include <platform/tunnel_control/protocol.hpp>

#include <platform/tunnel_control/frame.hpp>

#include <runtime/base64.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sarn::platform {

// The range is checked before the cast, so a number such as 6 or -1 gives nullopt instead of an
// enum value without a name.
std::optional<VpnStatus> vpnStatusFromRaw(std::int64_t raw) {
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<VpnStatus>(raw);
}

namespace tunnel_control {
namespace {

using json = nlohmann::json;

ControlFailure badRequest(std::string message) { return ControlFailure{std::string(kBadRequest), std::move(message)}; }

// Thrown from the parse callback to abandon the document at once; returning false there would
// merely drop the value and read on.
struct TooDeep : std::exception {};

// A text member: absent gives `fallback`; present must be a text of at most `limit` bytes.
ControlResult<std::string> textField(const json& j, const char* key, std::size_t limit, bool required) {
  const auto it = j.find(key);
  if (it == j.end()) {
    if (required) return badRequest(std::string("\"") + key + "\" is missing");
    return std::string();
  }
  // A JSON null counts as present and is refused here, unlike an absent member.
  if (!it->is_string()) return badRequest(std::string("\"") + key + "\" is not a text");
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > limit) return badRequest(std::string("\"") + key + "\" is longer than " + std::to_string(limit) + " bytes");
  return s;
}

// The identifier must be present, but may be empty and has no length limit of its own.
// configurationFromJson differs: there it is optional and capped at kMaxTextBytes.
ControlResult<std::string> identifierField(const json& j) {
  return textField(j, "identifier", std::numeric_limits<std::size_t>::max(), true);
}

}  // namespace

// ---- JSON forms --------------------------------------------------------------------------------

json toJson(const TunnelConfiguration& c) {
  // The inner lists are pairs starting with a string, which is what makes nlohmann build an object
  // here rather than an array.
  return json{{"identifier", c.identifier},
              {"providerBundleIdentifier", c.providerBundleIdentifier},
              {"serverAddress", c.serverAddress},
              {"localizedDescription", c.localizedDescription},
              {"providerConfiguration", c.providerConfiguration},
              {"enabled", c.enabled}};
}

json toJson(const TunnelError& e) {
  return json{{"domain", e.domain}, {"code", e.code}, {"description", e.description}};
}

// Adds the status members to an object that may already hold others, as statusEvent does with
// "event" and "identifier". Missing values are written as explicit nulls, which statusFromJson
// reads the same way as absent members.
void putStatus(json& into, const TunnelStatus& s) {
  into["status"] = static_cast<int>(s.status);
  into["connectedDate"] = s.connectedDate ? json(s.connectedDate->unixSeconds()) : json(nullptr);
  into["lastError"] = s.lastError ? toJson(*s.lastError) : json(nullptr);
}

// Members are optional, so an empty object is a valid configuration: absent texts become empty,
// and the other two keep the defaults of TunnelConfiguration. A member of the wrong type or above
// its limit fails the whole configuration.
ControlResult<TunnelConfiguration> configurationFromJson(const json& j) {
  if (!j.is_object()) return badRequest("the configuration is not an object");
  TunnelConfiguration c;
  // Pairs a JSON key with the field it fills, so that one loop applies the same check and limit to
  // the four texts.
  struct TextMember {
    const char* key;
    std::string TunnelConfiguration::*field;
  };
  static constexpr std::array<TextMember, 4> texts{{
      {"identifier", &TunnelConfiguration::identifier},
      {"providerBundleIdentifier", &TunnelConfiguration::providerBundleIdentifier},
      {"serverAddress", &TunnelConfiguration::serverAddress},
      {"localizedDescription", &TunnelConfiguration::localizedDescription},
  }};
  for (const auto& t : texts) {
    auto v = textField(j, t.key, kMaxTextBytes, false);
    if (!v) return v.failure();
    c.*t.field = std::move(v.value());
  }
  if (const auto it = j.find("providerConfiguration"); it != j.end()) {
    if (!it->is_object()) return badRequest("\"providerConfiguration\" is not an object");
    // The limit applies to the compact form that serialize() writes, so whitespace in the incoming
    // text does not count.
    if (serialize(*it).size() > kMaxProviderConfigurationBytes)
      return badRequest("\"providerConfiguration\" is larger than " + std::to_string(kMaxProviderConfigurationBytes) +
                        " bytes");
    c.providerConfiguration = *it;
  }
  if (const auto it = j.find("enabled"); it != j.end()) {
    if (!it->is_boolean()) return badRequest("\"enabled\" is not a boolean");
    c.enabled = it->get<bool>();
  }
  return c;
}

// "status" is required, while "connectedDate" and "lastError" may be absent or null. The object
// may hold other members, so a status event or a list entry can be passed in whole.
ControlResult<TunnelStatus> statusFromJson(const json& j) {
  if (!j.is_object()) return badRequest("the status is not an object");
  TunnelStatus s;
  const auto st = j.find("status");
  if (st == j.end() || !st->is_number_integer()) return badRequest("\"status\" is not an integer");
  // The parser stores non-negative integers as unsigned. Those above 5 are turned away before the
  // conversion to int64, where 18446744073709551615 would become -1; negative ones are left to
  // vpnStatusFromRaw.
  const auto raw = st->is_number_unsigned() && st->get<std::uint64_t>() > 5 ? std::optional<VpnStatus>()
                                                                             : vpnStatusFromRaw(st->get<std::int64_t>());
  if (!raw) return badRequest("\"status\" is outside 0-5");
  s.status = *raw;
  if (const auto it = j.find("connectedDate"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return badRequest("\"connectedDate\" is not a number");
    const double seconds = it->get<double>();
    if (!std::isfinite(seconds)) return badRequest("\"connectedDate\" is not finite");
    s.connectedDate = Date::fromUnix(seconds);
  }
  if (const auto it = j.find("lastError"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return badRequest("\"lastError\" is not an object");
    TunnelError e;
    auto domain = textField(*it, "domain", std::numeric_limits<std::size_t>::max(), true);
    if (!domain) return domain.failure();
    auto description = textField(*it, "description", std::numeric_limits<std::size_t>::max(), true);
    if (!description) return description.failure();
    const auto code = it->find("code");
    // is_number_integer() also accepts unsigned values, and 9223372036854775808 would turn
    // negative in an int64, so the upper bound is tested separately.
    if (code == it->end() || !code->is_number_integer() ||
        (code->is_number_unsigned() && code->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
      return badRequest("\"lastError.code\" is not an integer");
    e.domain = std::move(domain.value());
    e.description = std::move(description.value());
    e.code = code->get<std::int64_t>();
    s.lastError = std::move(e);
  }
  return s;
}

// Malformed text, trailing bytes after the document and too much nesting all end as nullopt; the
// catch-all keeps the parser's exceptions away from callers.
std::optional<json> parseDocument(std::string_view text) {
  const auto limit = [](int depth, json::parse_event_t, json&) {
    if (depth >= static_cast<int>(kMaxJsonDepth)) throw TooDeep();  // the outermost container is at depth 0
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), limit);
  } catch (...) {
    return std::nullopt;
  }
}

// Compact, with object members in sorted order, which messageReplyFrame relies on. Invalid UTF-8
// is written as U+FFFD; the default handler would throw.
std::string serialize(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string base64Encode(const Bytes& data) { return base64::encode(data); }

std::optional<Bytes> base64Decode(std::string_view text) { return base64::decode(text); }

// ---- requests ----------------------------------------------------------------------------------

std::optional<Request> parseRequest(std::string_view frame) {
  auto doc = parseDocument(frame);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto id = doc->find("id");
  const auto op = doc->find("op");
  if (id == doc->end() || !id->is_number_integer() || op == doc->end() || !op->is_string()) return std::nullopt;
  Request r;
  // Kept as JSON rather than narrowed to int64, so the reply can echo the id just as it came.
  r.id = *id;
  r.op = op->get<std::string>();
  // Moved last, because `id` and `op` point into the document.
  r.body = std::move(*doc);
  return r;
}

// Turns the op name into its typed operation and checks that op's members; the first bad one ends
// it with a failure. An op without a branch here falls through to kUnknownOp at the end, which
// lets a caller tell it from a malformed request.
ControlResult<Operation> parseOperation(const Request& request) {
  const json& b = request.body;
  const std::string& op = request.op;
  if (op == "prefs-load") return Operation(PrefsLoad{});
  if (op == "subscribe") return Operation(Subscribe{});
  if (op == "prefs-save") {
    const auto it = b.find("configuration");
    if (it == b.end()) return badRequest("\"configuration\" is missing");
    auto c = configurationFromJson(*it);
    if (!c) return c.failure();
    return Operation(PrefsSave{std::move(c.value())});
  }
  if (op == "wgtcp-profile") {
    const auto it = b.find("profile");
    if (it == b.end()) return badRequest("\"profile\" is missing");
    // null is a valid request with an empty WgtcpProfile, whereas leaving the member out is an
    // error.
    if (it->is_null()) return Operation(WgtcpProfile{});
    if (!it->is_object()) return badRequest("\"profile\" is neither an object nor null");
    if (serialize(*it).size() > kMaxWgtcpProfileBytes)
      return badRequest("\"profile\" is larger than " + std::to_string(kMaxWgtcpProfileBytes) + " bytes");
    return Operation(WgtcpProfile{*it});
  }
  // These four share a required identifier, so it is read once. The first three return from their
  // own branches, and what follows them handles "message".
  if (op == "start" || op == "stop" || op == "status" || op == "message") {
    auto identifier = identifierField(b);
    if (!identifier) return identifier.failure();
    if (op == "stop") return Operation(Stop{std::move(identifier.value())});
    if (op == "status") return Operation(StatusQuery{std::move(identifier.value())});
    if (op == "start") {
      Start s{std::move(identifier.value()), std::nullopt};
      // Absent and null options both leave s.options empty; an empty object is kept as an object.
      if (const auto it = b.find("options"); it != b.end() && !it->is_null()) {
        if (!it->is_object()) return badRequest("\"options\" is neither an object nor null");
        s.options = *it;
      }
      return Operation(std::move(s));
    }
    // A reply is wanted unless the request says "reply": false.
    Message m{std::move(identifier.value()), {}, true};
    const auto data = b.find("data");
    if (data == b.end() || !data->is_string()) return badRequest("\"data\" is not a text");
    auto bytes = base64Decode(data->get_ref<const std::string&>());
    if (!bytes) return badRequest("\"data\" is not Base64");
    m.data = std::move(*bytes);
    if (const auto it = b.find("reply"); it != b.end()) {
      if (!it->is_boolean()) return badRequest("\"reply\" is not a boolean");
      m.reply = it->get<bool>();
    }
    return Operation(std::move(m));
  }
  return ControlFailure{std::string(kUnknownOp), "unknown operation \"" + op + "\""};
}

// ---- replies and events ------------------------------------------------------------------------

json okReply(const json& id) { return json{{"id", id}, {"ok", true}}; }

// An empty message is left out altogether, and parseIncoming reads the absent member back as an
// empty text.
json errorReply(const json& id, std::string_view code, std::string_view message) {
  json r{{"id", id}, {"ok", false}, {"error", code}};
  if (!message.empty()) r["message"] = message;
  return r;
}

// The identifier and the status members sit side by side in one flat object, the shape that
// parseIncoming and statusesFromReply expect.
json statusEvent(const IdentifiedStatus& s) {
  json e{{"event", "status"}, {"identifier", s.identifier}};
  putStatus(e, s.status);
  return e;
}

// Writes the reply straight into a finished frame, header included, without a JSON tree or a
// second copy of the encoded text. Returns nullopt when it would exceed kMaxFrameBytes.
std::optional<std::string> messageReplyFrame(const json& id, const std::optional<Bytes>& data) {
  // The members in the order serialize() writes them (sorted): "data", "id", "ok". Base64 and an
  // integer need no escaping.
  static constexpr std::string_view kData = "{\"data\":";
  static constexpr std::string_view kId = ",\"id\":";
  static constexpr std::string_view kOk = ",\"ok\":true}";
  const std::string idText = serialize(id);
  // Two quotes around the Base64 text, or the four letters of null. The sum below must match the
  // bytes written exactly: {"data":null,"id":7,"ok":true} is 8 + 4 + 6 + 1 + 11 = 30.
  const std::size_t dataSize = data ? base64::encoded_size(data->size()) + 2 : 4;
  const std::size_t payload = kData.size() + dataSize + kId.size() + idText.size() + kOk.size();
  if (payload > kMaxFrameBytes) return std::nullopt;
  std::string frame(kFrameHeaderBytes + payload, '\0');
  char* at = frame.data() + kFrameHeaderBytes;
  auto put = [&at](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
  put(kData);
  if (data) {
    *at++ = '"';
    base64::encode_to(*data, at);
    at += base64::encoded_size(data->size());
    *at++ = '"';
  } else {
    put("null");
  }
  put(kId);
  put(idText);
  put(kOk);
  // Cannot fail here: the payload is not empty and its upper limit was checked above, so the
  // result is not looked at.
  sealFrame(frame);
  return frame;
}

namespace {

// A reply as messageReplyFrame writes it, read without building a tree of its large text: exactly
// {"data":"<text>","id":<integer>,"ok":true}, where the text is printable ASCII without a quote or
// backslash, so it stands in the frame as the parsed string would. Anything else, however valid,
// goes to the full parse; whether the text is Base64 is the decoder's business either way.
std::optional<Reply> canonicalMessageReply(std::string_view frame) {
  static constexpr std::string_view kHead = "{\"data\":\"";
  static constexpr std::string_view kId = "\",\"id\":";
  static constexpr std::string_view kTail = ",\"ok\":true}";
  if (!frame.starts_with(kHead) || !frame.ends_with(kTail)) return std::nullopt;
  // Head and tail cannot overlap, as the tail starts with a comma and the head has none, so the
  // subtraction does not wrap. For {"data":"QUJD","id":-42,"ok":true} the rest is QUJD","id":-42.
  std::string_view rest = frame.substr(kHead.size(), frame.size() - kHead.size() - kTail.size());
  const std::size_t end = rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view data = rest.substr(0, end);
  // One branch-free pass (the compiler vectorises it): controls, non-ASCII bytes, backslashes.
  unsigned bad = 0;
  for (const char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x80) | static_cast<unsigned>(c == '\\');
  }
  if (bad) return std::nullopt;
  // The closing quote stays in `rest`, because kId begins with it.
  rest.remove_prefix(end);
  if (!rest.starts_with(kId)) return std::nullopt;
  // What remains must be the number alone. Further members before "ok" would leave other
  // characters here and send the frame to the full parse.
  std::string_view digits = rest.substr(kId.size());
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  // Up to 18 digits fit an int64 either way; longer ids and leading zeros take the full parse.
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t magnitude = 0;
  for (const char c : digits) magnitude = magnitude * 10 + (c - '0');
  Reply r;
  r.id = negative ? -magnitude : magnitude;
  r.ok = true;
  r.body = json::object();
  r.body["data"] = std::string(data);
  // Non-negative ids are stored unsigned and negative ones signed, as the parser does, so the body
  // has the same number types on either path.
  r.body["id"] = negative ? json(r.id) : json(static_cast<std::uint64_t>(magnitude));
  r.body["ok"] = true;
  return r;
}

}  // namespace

// Tries the shortcut first; a miss there is no error, just the full parse. After that an "id"
// makes the frame a reply, even if it has an "event" too, and without one "event" decides.
ControlResult<Incoming> parseIncoming(std::string_view frame) {
  if (auto fast = canonicalMessageReply(frame)) return Incoming(std::move(*fast));
  auto doc = parseDocument(frame);
  if (!doc || !doc->is_object()) return badRequest("the frame is not a JSON object");
  const json& j = *doc;
  if (const auto id = j.find("id"); id != j.end()) {
    // Reply holds the id as int64. Without the upper bound, 18446744073709551615 would read as -1
    // and could pass for another request's id.
    if (!id->is_number_integer() ||
        (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
      return badRequest("the reply's \"id\" is not one of ours");
    const auto ok = j.find("ok");
    if (ok == j.end() || !ok->is_boolean()) return badRequest("the reply has no boolean \"ok\"");
    Reply r;
    r.id = id->get<std::int64_t>();
    r.ok = ok->get<bool>();
    // "error" is required when ok is false and is not looked at when ok is true; "message" may be
    // absent.
    if (!r.ok) {
      auto code = textField(j, "error", std::numeric_limits<std::size_t>::max(), true);
      if (!code) return code.failure();
      auto message = textField(j, "message", std::numeric_limits<std::size_t>::max(), false);
      if (!message) return message.failure();
      r.failure = ControlFailure{std::move(code.value()), std::move(message.value())};
    }
    // `j` refers to this document, so it may be moved out after the last member has been read.
    r.body = std::move(*doc);
    return Incoming(std::move(r));
  }
  const auto event = j.find("event");
  if (event == j.end() || !event->is_string()) return badRequest("the frame has neither \"id\" nor \"event\"");
  // An unfamiliar event name is not a bad frame; it is reported as OtherEvent with its content
  // dropped.
  if (event->get_ref<const std::string&>() != "status") return Incoming(OtherEvent{});
  auto identifier = identifierField(j);
  if (!identifier) return identifier.failure();
  auto status = statusFromJson(j);
  if (!status) return status.failure();
  return Incoming(StatusEventFrame{IdentifiedStatus{std::move(identifier.value()), std::move(status.value())}});
}

// All or nothing: one bad entry fails the whole list, while an empty list gives an empty vector.
ControlResult<std::vector<TunnelConfiguration>> configurationsFromReply(const json& body) {
  const auto it = body.find("configurations");
  if (it == body.end() || !it->is_array()) return badRequest("\"configurations\" is not a list");
  std::vector<TunnelConfiguration> out;
  for (const auto& c : *it) {
    auto parsed = configurationFromJson(c);
    if (!parsed) return parsed.failure();
    out.push_back(std::move(parsed.value()));
  }
  return out;
}

ControlResult<TunnelConfiguration> configurationFromReply(const json& body) {
  const auto it = body.find("configuration");
  if (it == body.end()) return badRequest("\"configuration\" is missing");
  return configurationFromJson(*it);
}

ControlResult<std::vector<IdentifiedStatus>> statusesFromReply(const json& body) {
  const auto it = body.find("statuses");
  if (it == body.end() || !it->is_array()) return badRequest("\"statuses\" is not a list");
  std::vector<IdentifiedStatus> out;
  for (const auto& s : *it) {
    // Checked before identifierField, which would otherwise report the entry as missing its
    // identifier.
    if (!s.is_object()) return badRequest("a status is not an object");
    auto identifier = identifierField(s);
    if (!identifier) return identifier.failure();
    auto status = statusFromJson(s);
    if (!status) return status.failure();
    out.push_back(IdentifiedStatus{std::move(identifier.value()), std::move(status.value())});
  }
  return out;
}

// Has three outcomes: a failure for a wrong type or bad Base64, an empty optional for absent or
// null data, and the decoded bytes. Callers have to test both layers.
ControlResult<std::optional<Bytes>> messageDataFromReply(const json& body) {
  const auto it = body.find("data");
  if (it == body.end() || it->is_null()) return std::optional<Bytes>();
  if (!it->is_string()) return badRequest("\"data\" is neither a text nor null");
  auto bytes = base64Decode(it->get_ref<const std::string&>());
  if (!bytes) return badRequest("\"data\" is not Base64");
  return std::optional<Bytes>(std::move(*bytes));
}

}  // namespace tunnel_control
}  // namespace sarn::platform
