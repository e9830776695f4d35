/*
 * Sorts a flow into a protocol by its port and transport, and gives each protocol a raw text, a
 * title and a colour. Classification never looks at content, so a service on an unusual port
 * counts as "other". The raw texts are fixed keys that can be turned back into a protocol, while
 * titles may be translated.
 */
#include <sarnvpn/guardian/guardian_protocol.hpp>

#include <sarnvpn/style/system_colors.hpp>

namespace sarn::app::guardian_protocol {
namespace {

// The order must follow index(), since both lookups below go by position; two swapped entries
// would silently exchange their protocols.
constexpr std::array<std::string_view, count> kRaw = {"https", "quic", "http", "dns", "mail", "ssh", "messaging", "other"};

}  // namespace

std::string_view rawValue(GuardianProtocol p) { return kRaw[index(p)]; }

// The match is exact, so "HTTPS" in capitals gives no protocol.
std::optional<GuardianProtocol> fromRaw(std::string_view raw) {
  for (const auto p : allCases)
    if (kRaw[index(p)] == raw) return p;
  return std::nullopt;
}

// The transport matters for two ports only: 443 is QUIC over UDP and HTTPS otherwise, and 80 over
// UDP is "other".
GuardianProtocol classify(std::int64_t port, bool udp) {
  switch (port) {
    case 22: return GuardianProtocol::ssh;
    case 25:
    case 110:
    case 143:
    case 465:
    case 587:
    case 993:
    case 995: return GuardianProtocol::mail;
    case 53:
    case 853: return GuardianProtocol::dns;
    case 80: return udp ? GuardianProtocol::other : GuardianProtocol::http;
    case 443: return udp ? GuardianProtocol::quic : GuardianProtocol::https;
    case 5222:
    case 5223:
    case 5228: return GuardianProtocol::messaging;
    default: return GuardianProtocol::other;
  }
}

std::string title(GuardianProtocol p, const kit::Localizer& texts) {
  switch (p) {
    case GuardianProtocol::https: return "HTTPS";
    case GuardianProtocol::quic: return "QUIC";
    case GuardianProtocol::http: return "HTTP";
    case GuardianProtocol::dns: return "DNS";
    case GuardianProtocol::ssh: return "SSH";
    case GuardianProtocol::mail: return texts.localized("Mail", "Mail");
    case GuardianProtocol::messaging: return texts.localized("Messaging", "Messaging");
    case GuardianProtocol::other: break;
  }
  return texts.localized("Other", "Other");
}

Color color(GuardianProtocol p) {
  switch (p) {
    case GuardianProtocol::https: return {0.30, 0.52, 0.82};
    case GuardianProtocol::quic: return {0.42, 0.70, 0.86};
    case GuardianProtocol::http: return systemColor(NamedColor::orange).light;
    case GuardianProtocol::dns: return {0.55, 0.48, 0.80};
    case GuardianProtocol::mail: return {0.35, 0.68, 0.55};
    case GuardianProtocol::ssh: return {0.75, 0.55, 0.35};
    case GuardianProtocol::messaging: return {0.45, 0.75, 0.40};
    case GuardianProtocol::other: break;
  }
  // The light variant is used whatever the appearance, like the fixed colours above.
  return systemColor(NamedColor::gray).light;
}

}  // namespace sarn::app::guardian_protocol
