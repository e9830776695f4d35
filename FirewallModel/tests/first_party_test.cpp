/*
 * Checks how first-party entries are parsed, one by one and as a list. An entry is trimmed and
 * lowercased, then becomes an exact host after "=", an address with its bytes, or otherwise a
 * domain suffix; a blank one yields nothing. Text that merely resembles an address is not an error
 * but falls back to a suffix.
 */
#include <FirewallModel/first_party.hpp>

#include <gtest/gtest.h>

namespace sarn::firewall {
namespace {

using Kind = FirstPartyEntry::Kind;

TEST(FirstPartyEntries, EachEntryReadsByTheGrammar) {
  struct Case {
    std::string entry;
    std::optional<Kind> kind;  // none: skipped
    std::string value;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<std::uint8_t> loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The bytes of fe80::1. Both zoned spellings must give them, as the zone is dropped from the
  // value and the bytes alike.
  const std::vector<std::uint8_t> linkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Case cases[] = {
      {"Example.COM", Kind::domainSuffix, "example.com", {}},
      {"  api.example.com \t\n", Kind::domainSuffix, "api.example.com", {}},
      {"   ", std::nullopt, "", {}},
      {"", std::nullopt, "", {}},
      {"=Login.Example.com", Kind::exactHost, "login.example.com", {}},
      {" =host ", Kind::exactHost, "host", {}},
      {"=", Kind::exactHost, "", {}},
      {"192.0.2.10", Kind::address, "192.0.2.10", {192, 0, 2, 10}},
      {"::1", Kind::address, "::1", loopback6},
      {"[::1]", Kind::address, "::1", loopback6},
      {"[FE80::1%en0]", Kind::address, "fe80::1", linkLocal},
      {"fe80::1%eth0", Kind::address, "fe80::1", linkLocal},
      // Only IPv6 takes brackets and zones; anything else that is no address is a suffix.
      {"[192.0.2.10]", Kind::domainSuffix, "[192.0.2.10]", {}},
      {"192.0.2.10%en0", Kind::domainSuffix, "192.0.2.10%en0", {}},
      {"192.0.2", Kind::domainSuffix, "192.0.2", {}},
      {"256.0.0.1", Kind::domainSuffix, "256.0.0.1", {}},
      {"[example.com]", Kind::domainSuffix, "[example.com]", {}},
      {".example.com", Kind::domainSuffix, ".example.com", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parseFirstPartyEntry(c.entry);
    // Stops at the first mismatch, because the checks below dereference both optionals.
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << '"' << c.entry << '"';
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind) << c.entry;
    EXPECT_EQ(parsed->value, c.value) << c.entry;
    EXPECT_EQ(parsed->addressBytes, c.bytes) << c.entry;
  }
}

TEST(FirstPartyEntries, ListSkipsBlankEntriesAndKeepsTheOrder) {
  const auto parsed = parseFirstPartyEntries({"b.example", " ", "=A.example", "", "10.0.0.1"});
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].value, "b.example");
  EXPECT_EQ(parsed[1].kind, Kind::exactHost);
  EXPECT_EQ(parsed[2].kind, Kind::address);
}

}  // namespace
}  // namespace sarn::firewall
