// The eight traffic classes a destination's ports fall into, with their titles and colours. A class
// comes from a remote port and its transport; only 80 and 443 depend on the transport.
#pragma once

#include <SarnVPNKit/localizer.hpp>
#include <sarnvpn/style/palette.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

enum class GuardianProtocol : std::uint8_t { https, quic, http, dns, mail, ssh, messaging, other };

namespace guardian_protocol {

inline constexpr std::size_t count = 8;
// Declaration order, which every list of classes follows.
inline constexpr std::array<GuardianProtocol, count> allCases = {
    GuardianProtocol::https, GuardianProtocol::quic, GuardianProtocol::http,      GuardianProtocol::dns,
    GuardianProtocol::mail,  GuardianProtocol::ssh,  GuardianProtocol::messaging, GuardianProtocol::other};

inline constexpr std::size_t index(GuardianProtocol p) { return static_cast<std::size_t>(p); }
std::string_view rawValue(GuardianProtocol p);
// Exactly one of the eight lower-case raw values; no trimming or case folding.
std::optional<GuardianProtocol> fromRaw(std::string_view raw);
// Total: 0, negative ports and every port outside the table are `other`.
GuardianProtocol classify(std::int64_t port, bool udp);
// The acronyms as they are; "Mail", "Messaging" and "Other" in the user's language.
std::string title(GuardianProtocol p, const kit::Localizer& texts);
Color color(GuardianProtocol p);

}  // namespace guardian_protocol
}  // namespace sarn::app
