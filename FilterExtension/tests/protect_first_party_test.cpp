/*
 * Checks how ProtectFirstParty sorts text entries into exact hosts, domains and address bytes, and
 * how contains then answers for a host from those three kinds. Long names and thousands of entries
 * exercise the hashed name table beneath it, including the tail hashes that a walk up a name
 * relies on. ProtectLists::addressBytes is compared with the system's inet_pton. The last test
 * loads the set through a FirewallStore in a temporary directory, where a missing or undecodable
 * file yields an empty set.
 */
#include <FilterExtension/protect_first_party.hpp>
#include <FilterExtension/protect_lists.hpp>
#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/names.hpp>
#include <platform/testing/fixed_shared_directory.hpp>
#include <platform/testing/memory_bundle_info.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <arpa/inet.h>

namespace sarn::filter {
namespace {

// Builds raw bytes to compare with addresses(). Taking ints allows values such as 0xfe without a
// narrowing error, and push_back keeps the zero bytes at which a plain string literal would be cut
// off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ProtectFirstPartyTest, EntryFormsLandWhereTheyBelong) {
  const auto set = ProtectFirstParty::fromEntries({"=API.Example.net", "  Example.NET\t", "   ", "", "[2001:db8::1]",
                                                   "192.0.2.1", "10.0.0.0/8", "[198.51.100.7]", "fe80::1%eth0", "=192.0.2.9"});
  EXPECT_EQ(set.exact(), (std::vector<std::string>{"192.0.2.9", "api.example.net"}));
  EXPECT_EQ(set.suffixes(), (std::vector<std::string>{"10.0.0.0/8", "example.net"}));
  EXPECT_EQ(set.addresses(), (std::vector<std::string>{
                                 bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                                 bytes({192, 0, 2, 1}), bytes({198, 51, 100, 7}),
                                 bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}));
  EXPECT_TRUE(ProtectFirstParty::fromEntries({" ", "\t"}).empty()) << "blanks only";
}

// A name is looked up whole and then by the tails after its dots: "a.b.example.net" leads to
// "b.example.net" and then to "example.net", which is a domain entry. A literal is compared by its
// bytes, so brackets on either side make no difference.
TEST(ProtectFirstPartyTest, MembershipByExactHostDomainWalkAndAddressBytes) {
  const auto set = ProtectFirstParty::fromEntries({"=api.example.net", "example.net", "[2001:db8::1]", "10.0.0.0/8",
                                                   "=192.0.2.1", "corp.example.org", "=exact.example.com"});
  struct Case {
    const char* host;
    bool firstParty;
  };
  const Case cases[] = {
      {"example.net", true},
      {"api.example.net", true},
      {"a.b.example.net", true},
      {"mail.api.example.net", true},  // through the domain, not the exact entry
      {"badexample.net", false},
      {"example.network", false},
      {"net", false},
      {"exact.example.com", true},
      {"mail.exact.example.com", false},  // an exact host covers nothing below it
      {"example.com", false},
      {"2001:db8::1", true},
      {"[2001:db8::1]", true},
      {"2001:db8::2", false},
      {"10.1.2.3", false},  // a range is no address form
      {"192.0.2.1", false},  // only through the addresses, never through an "=" entry
      {"deep.a.b.c.corp.example.org", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.contains(c.host), c.firstParty) << c.host;
  std::string deep = "example.net";
  for (int i = 0; i < 70; ++i) deep = "l" + std::to_string(i) + "." + deep;
  EXPECT_TRUE(set.contains(deep)) << "a name of 72 labels below a domain";
  // Cutting four characters removes ".net", so the name now ends in "example.org". The set holds
  // only "corp.example.org" there, and no tail of this name equals it.
  EXPECT_FALSE(set.contains("x." + deep.substr(0, deep.size() - 4) + ".org")) << "nor one of as many elsewhere";

  EXPECT_FALSE(ProtectFirstParty().contains("example.net")) << "the empty set makes nothing first-party";
  EXPECT_TRUE(ProtectFirstParty::fromEntries({"net"}).contains("anything.net")) << "a one-label domain covers its TLD";
  EXPECT_TRUE(ProtectFirstParty::fromEntries({"192.0.2.1"}).contains("192.0.2.1"));
  EXPECT_FALSE(ProtectFirstParty::fromEntries({"::ffff:192.0.2.1"}).contains("192.0.2.1")) << "16 bytes never match 4";

  // Literals in every form and length the address test reads eight bytes at a time.
  const auto addresses = ProtectFirstParty::fromEntries({"198.51.100.7", "fe80::1"});
  // Each spelling must reduce to the bytes of one of the two entries: brackets and zone are
  // dropped, and the written-out zeros give the same 16 bytes as "fe80::1".
  for (const char* literal : {"198.51.100.7", "[198.51.100.7]", "198.51.100.7%eth0", "fe80::1%lo", "[fe80:0:0:0:0:0:0:1]"})
    EXPECT_TRUE(addresses.contains(literal)) << literal;
  // Three of these contain the whole twelve-character entry at their start, so a test that ignored
  // the characters after it would accept them.
  for (const char* other : {"198.51.100.70", "198.51.100.7.", "x198.51.100.7", "198.51.100.7x"})
    EXPECT_FALSE(addresses.contains(other)) << other;
}

// A walk hashes a name's words once for all its tails; each tail's hash must be the one the table
// stored for that name alone, at every length (each remainder of 8) and past the kept word states.
TEST(ProtectFirstPartyTest, TailHashesAgreeWithWholeNameHashesAtEveryLength) {
  std::string name;
  // Puts a dot after every third letter, so the name begins "aho." and reaches exactly 300
  // characters after 75 such groups.
  for (int i = 0; name.size() < 300; ++i) name += static_cast<char>('a' + (i * 7) % 26) + std::string(i % 3 == 2 ? "." : "");
  const NameTable::Tails tails(name);
  // Starts at every offset, not just after dots, and includes name.size(), which is the empty
  // tail.
  for (std::size_t start = 0; start <= name.size(); ++start)
    ASSERT_EQ(tails.hashOf(start), NameTable::hashOf(std::string_view(name).substr(start))) << "tail from " << start;

  std::vector<std::string> domains;
  // One domain for each length from 1 to 40: "d", "dc", "ddd" and so on. All begin with "d", so
  // putting an "x" in front, as the last check below does, cannot produce another entry.
  for (std::size_t length = 1; length <= 40; ++length) domains.push_back("d" + std::string(length - 1, 'a' + length % 26));
  const auto set = ProtectFirstParty::fromEntries(domains);
  for (const auto& domain : domains) {
    EXPECT_TRUE(set.contains("host." + domain)) << domain;
    EXPECT_TRUE(set.contains(domain)) << domain;
    EXPECT_FALSE(set.contains("host.x" + domain)) << domain;
  }
}

TEST(ProtectFirstPartyTest, ThousandsOfEntriesGrowTheTablesAndKeepEveryKind) {
  std::vector<std::string> entries;
  for (int i = 0; i < 3000; ++i) {
    entries.push_back("=h" + std::to_string(i) + ".exact.example");
    entries.push_back("d" + std::to_string(i) + ".zone.example");
    // Splitting i over two octets keeps the addresses distinct and in range: 2999 becomes
    // 10.11.183.1.
    entries.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
  }
  // The loop has already added this domain at i = 7. The repeat must collapse, which is why 3000
  // domains are expected below, while the exact entry after it makes 3001 exact hosts.
  entries.push_back("d7.zone.example");
  entries.push_back("=d7.zone.example");  // both an exact host and a domain
  const auto set = ProtectFirstParty::fromEntries(entries);
  EXPECT_EQ(set.exact().size(), 3001u);
  EXPECT_EQ(set.suffixes().size(), 3000u);
  EXPECT_EQ(set.addresses().size(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    const auto n = std::to_string(i);
    ASSERT_TRUE(set.contains("h" + n + ".exact.example")) << i;
    ASSERT_FALSE(set.contains("x.h" + n + ".exact.example")) << i;
    ASSERT_TRUE(set.contains("d" + n + ".zone.example")) << i;
    ASSERT_TRUE(set.contains("a.b.d" + n + ".zone.example")) << i;
    ASSERT_FALSE(set.contains("xd" + n + ".zone.example")) << i << ": a tail without a dot boundary";
    ASSERT_TRUE(set.contains("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1")) << i;
    ASSERT_FALSE(set.contains("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".2")) << i;
  }
  // The exact entry for the same name must not hide the domain entry, which alone covers names
  // below it.
  EXPECT_TRUE(set.contains("x.d7.zone.example"));
  EXPECT_FALSE(set.contains("zone.example"));

  // Equal sets whatever order their entries came in; one entry less is another set.
  auto reversed = entries;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(ProtectFirstParty::fromEntries(reversed), set);
  // Removes "=h0.exact.example", the first of the original entries, which occurs once. Dropping a
  // repeated entry such as "d7.zone.example" would leave an equal set and prove nothing.
  reversed.pop_back();
  EXPECT_NE(ProtectFirstParty::fromEntries(reversed), set);
}

TEST(ProtectFirstPartyTest, AddressBytesTakesLiteralsOnly) {
  struct Case {
    const char* text;
    std::size_t size;  // 0: not an address
  };
  const Case cases[] = {{"fe80::1%en0", 16}, {"[::1]", 16},     {"192.0.2.1", 4}, {"example.net", 0}, {"1.2.3", 0},
                        {"[192.0.2.1]", 4},  {"10.0.0.0/8", 0}, {"", 0},          {"[]", 0},          {"::", 16},
                        {"[fe80::1%25x]", 16}, {"1.2.3.4 ", 0}, {"0.0.0.0", 4}, {"255.255.255.255", 4},
                        {"01.2.3.4", 0}, {"1.2.3.256", 0}, {"1.2.3.4.5", 0}, {"1..2.3", 0}, {"1.2.3.4.", 0},
                        {".1.2.3.4", 0}, {"1.2.3.04", 0}, {"1.2.3.4%eth0", 4}, {"::ffff:1.2.3.4", 16}};
  for (const auto& c : cases) {
    const auto parsed = ProtectLists::addressBytes(c.text);
    EXPECT_EQ(parsed ? parsed->size() : 0, c.size) << c.text;
    // The bytes are the system's own reading of the literal.
    std::string plain(c.text);
    // inet_pton accepts neither brackets nor a zone. Brackets must go first: "[fe80::1%25x]"
    // becomes "fe80::1%25x" and then "fe80::1". Cutting at the "%" first would lose the closing
    // bracket, and this step would then remove the final digit.
    if (plain.size() >= 2 && plain.front() == '[') plain = plain.substr(1, plain.size() - 2);
    plain = plain.substr(0, plain.find('%'));
    std::uint8_t system[16];
    if (c.size == 4) {
      ASSERT_EQ(::inet_pton(AF_INET, plain.c_str(), system), 1) << c.text;
    } else if (c.size == 16) {
      ASSERT_EQ(::inet_pton(AF_INET6, plain.c_str(), system), 1) << c.text;
    } else {
      EXPECT_NE(::inet_pton(AF_INET, plain.c_str(), system), 1) << c.text;
      // A rejected literal has no bytes to compare.
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, std::vector<std::uint8_t>(system, system + c.size)) << c.text;
  }
}

TEST(ProtectFirstPartyTest, LoadsTheAppsFileAndFallsBackToEmpty) {
  platform::testing::TempDir dir("sarn-firstparty");
  auto bundle = std::make_shared<platform::testing::MemoryBundleInfo>();
  bundle->set("BrandAppGroup", "group.test");
  auto brand = std::make_shared<kit::BrandRuntime>(bundle, std::make_shared<platform::testing::FixedSharedDirectory>(dir.path()));
  const firewall::FirewallStore store(brand);

  EXPECT_TRUE(ProtectFirstParty::load(store, "group.test").empty()) << "no file";
  ASSERT_TRUE(store.save(firewall::FWFirstParty{{"=Api.Brand.example", "brand.example", "192.0.2.1"}, 1}, firewall::files::firstParty,
                         "group.test"));
  const auto loaded = ProtectFirstParty::load(store, "group.test");
  EXPECT_TRUE(loaded.contains("api.brand.example"));
  EXPECT_TRUE(loaded.contains("x.brand.example"));
  EXPECT_TRUE(loaded.contains("192.0.2.1"));

  // The text is valid JSON, but entries is a string and not an array. The temporary stream closes
  // at the end of the statement, so the text is on disk before load reads it. Good entries were
  // there before, so an empty result also shows that nothing from the earlier load is kept.
  std::ofstream(dir.path() / std::string(firewall::files::firstParty), std::ios::trunc) << R"({"entries": "brand.example"})";
  EXPECT_TRUE(ProtectFirstParty::load(store, "group.test").empty()) << "a file that does not decode";
}

}  // namespace
}  // namespace sarn::filter
