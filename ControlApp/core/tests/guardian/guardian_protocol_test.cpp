// Traffic classes: the port table for both transports with its neighbours and impossible ports,
// raw values, the order of all classes, titles through the texts and the colours.
#include <sarnvpn/guardian/guardian_protocol.hpp>

#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace guardian_protocol_test {

using sarn::app::GuardianProtocol;
namespace gp = sarn::app::guardian_protocol;

TEST(GuardianProtocolTable, EveryPortAndTransport) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    // Signed and 64 bits wide, so that values that are no port can be given. 65536 + 443 is 65979,
    // which would turn into 443 if cut to 16 bits and be taken for https; it must come out as
    // other. The same goes for -443, should the sign be dropped.
    std::int64_t port;
    // The transports differ in just two rows: 443 is https over TCP and quic over UDP, and 80 is
    // http over TCP but other over UDP. Ports 5224 to 5227 lie between messaging ports and are
    // listed so that a range check from 5222 to 5228 would fail.
    GuardianProtocol tcp, udp;
  } cases[] = {
      {443, GuardianProtocol::https, GuardianProtocol::quic},
      {80, GuardianProtocol::http, GuardianProtocol::other},
      {22, GuardianProtocol::ssh, GuardianProtocol::ssh},
      {53, GuardianProtocol::dns, GuardianProtocol::dns},
      {853, GuardianProtocol::dns, GuardianProtocol::dns},
      {25, GuardianProtocol::mail, GuardianProtocol::mail},
      {110, GuardianProtocol::mail, GuardianProtocol::mail},
      {143, GuardianProtocol::mail, GuardianProtocol::mail},
      {465, GuardianProtocol::mail, GuardianProtocol::mail},
      {587, GuardianProtocol::mail, GuardianProtocol::mail},
      {993, GuardianProtocol::mail, GuardianProtocol::mail},
      {995, GuardianProtocol::mail, GuardianProtocol::mail},
      {5222, GuardianProtocol::messaging, GuardianProtocol::messaging},
      {5223, GuardianProtocol::messaging, GuardianProtocol::messaging},
      {5228, GuardianProtocol::messaging, GuardianProtocol::messaging},
      {5224, GuardianProtocol::other, GuardianProtocol::other},
      {5225, GuardianProtocol::other, GuardianProtocol::other},
      {5226, GuardianProtocol::other, GuardianProtocol::other},
      {5227, GuardianProtocol::other, GuardianProtocol::other},
      {442, GuardianProtocol::other, GuardianProtocol::other},
      {444, GuardianProtocol::other, GuardianProtocol::other},
      {8080, GuardianProtocol::other, GuardianProtocol::other},
      {0, GuardianProtocol::other, GuardianProtocol::other},
      {-1, GuardianProtocol::other, GuardianProtocol::other},
      {-443, GuardianProtocol::other, GuardianProtocol::other},
      {65536 + 443, GuardianProtocol::other, GuardianProtocol::other},
      {kMin, GuardianProtocol::other, GuardianProtocol::other},
      {kMax, GuardianProtocol::other, GuardianProtocol::other},
  };
  // The second argument of classify is true for UDP.
  for (const auto& c : cases) {
    EXPECT_EQ(gp::classify(c.port, false), c.tcp) << c.port << "/tcp";
    EXPECT_EQ(gp::classify(c.port, true), c.udp) << c.port << "/udp";
  }
}

TEST(GuardianProtocolTable, RawValuesAndOrder) {
  const std::vector<std::string> raw = {"https", "quic", "http", "dns", "mail", "ssh", "messaging", "other"};
  // Stops the test here if a class was added without a raw value, since the loop uses one index
  // for both lists.
  ASSERT_EQ(gp::allCases.size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    EXPECT_EQ(gp::rawValue(gp::allCases[i]), raw[i]);
    // Names must survive the way out and back, and index must agree with the position in allCases.
    // Reordering the classes therefore needs the same change in the list above.
    EXPECT_EQ(gp::fromRaw(raw[i]), gp::allCases[i]);
    EXPECT_EQ(gp::index(gp::allCases[i]), i);
  }
  // The match is exact: other letter case, surrounding spaces or a trailing newline give no class
  // at all, and do not fall back to other.
  for (const char* bad : {"HTTPS", "Https", " https", "https ", "", "tcp", "other\n"}) EXPECT_FALSE(gp::fromRaw(bad)) << bad;
}

TEST(GuardianProtocolTable, TitlesAndColours) {
  sarn::platform::testing::TempDir dir("sarn-protocol-titles");
  // The entry for "HTTPS" is a trap: the German titles below still say "HTTPS", so protocol names
  // must not be looked up in the texts. Only mail, messaging and other are translated.
  std::ofstream(dir / "de.json") << R"({"Mail": "E-Mail", "Messaging": "Nachrichten", "Other": "Andere", "HTTPS": "nein"})";
  // No English file is written, so the English titles are the lookup keys themselves.
  const sarn::kit::Localizer en(dir.path(), {"en"});
  const sarn::kit::Localizer de(dir.path(), {"de"});
  const std::vector<std::string> english = {"HTTPS", "QUIC", "HTTP", "DNS", "Mail", "SSH", "Messaging", "Other"};
  const std::vector<std::string> german = {"HTTPS", "QUIC", "HTTP", "DNS", "E-Mail", "SSH", "Nachrichten", "Andere"};
  for (std::size_t i = 0; i < english.size(); ++i) {
    EXPECT_EQ(gp::title(gp::allCases[i], en), english[i]);
    EXPECT_EQ(gp::title(gp::allCases[i], de), german[i]);
  }
  // The parts of a colour are fractions from 0 to 1 here, while rgb255 below takes them from 0 to
  // 255, so 149 stands for about 0.584.
  EXPECT_EQ(gp::color(GuardianProtocol::https), (sarn::app::Color{0.30, 0.52, 0.82}));
  EXPECT_EQ(gp::color(GuardianProtocol::messaging), (sarn::app::Color{0.45, 0.75, 0.40}));
  // Plain HTTP and the rest take the desktop's own orange and gray, as every named colour does.
  EXPECT_EQ(gp::color(GuardianProtocol::http), sarn::app::Color::rgb255(255, 149, 0));
  EXPECT_EQ(gp::color(GuardianProtocol::other), sarn::app::Color::rgb255(142, 142, 147));
  // No two classes share a colour.
  for (const auto a : gp::allCases)
    for (const auto b : gp::allCases) {
      // The loops visit each pair in both orders; only a class compared with itself is left out.
      if (a == b) continue;
      EXPECT_NE(gp::color(a), gp::color(b)) << gp::rawValue(a) << " " << gp::rawValue(b);
    }
}

}  // namespace guardian_protocol_test
