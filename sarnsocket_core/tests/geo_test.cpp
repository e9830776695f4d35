// The geo map: validation texts, lookups, info.
#include "policy_test_util.hpp"

#include "runtime/log.hpp"

#include <gmock/gmock.h>

namespace ss::geo {
namespace {

using ss::testing::GeoDoc;
using ss::testing::PolicyTest;

// Adds nothing to the base fixture but relies on it leaving no map installed: HeaderErrors and
// Info both expect the unloaded state.
class Geo : public PolicyTest {};

// install() gives either counts or an error text; an empty string here means the document was
// accepted.
std::string install_error(const std::vector<std::uint8_t>& doc) {
  auto r = install(doc);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return "";
}

// Takes exactly two characters of the country code. An empty string means that the lookup found
// nothing, be it an address outside the ranges or a host that is a name.
std::string cc(std::string_view host) {
  auto c = lookup(host);
  return c ? std::string(c->data(), 2) : "";
}

TEST_F(Geo, HeaderErrors) {
  GeoDoc g;
  g.v4 = {{"10.0.0.0", 8, "AA"}};
  auto good = g.bytes();
  // One byte short of the 32-byte header; it is reported as bad magic although its first bytes are
  // intact.
  auto short_doc = std::vector<std::uint8_t>(good.begin(), good.begin() + 31);
  auto bad_magic = good;
  bad_magic[5] = '2';
  GeoDoc v2 = g;
  v2.version = 2;
  auto truncated = good;
  // Offset 16 holds the v4 record count. Two records of 7 bytes would end at 32 + 14 = 46, past
  // the 39 bytes present. Offset 24, used below, is the same count for v6.
  GeoDoc::put32(truncated, 16, 2);
  auto truncated6 = good;
  GeoDoc::put32(truncated6, 24, 0xFFFFFFFF);
  auto wrap = good;
  // Offset 12 says where the v4 table starts. In 32-bit arithmetic 0xFFFFFFFF + 7 wraps to 6 and
  // would look in range, so this case fails if the end of the table is computed too narrowly.
  GeoDoc::put32(wrap, 12, 0xFFFFFFFF);
  struct Case {
    std::vector<std::uint8_t> doc;
    const char* error;
  } cases[] = {
      {short_doc, "geo: bad magic"},   {bad_magic, "geo: bad magic"},  {v2.bytes(), "geo: unsupported version"},
      {truncated, "geo: truncated"},   {truncated6, "geo: truncated"}, {wrap, "geo: truncated"},
      {{}, "geo: bad magic"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_error(c.doc), c.error);
  EXPECT_FALSE(current());
}

TEST_F(Geo, RecordErrors) {
  struct Case {
    std::vector<GeoDoc::V4> v4;
    std::vector<GeoDoc::V6> v6;
    const char* error;
  } cases[] = {
      {{{"10.0.0.1", 8, "AA"}}, {}, "geo: v4 record 0: not canonical"},
      {{{"10.0.0.0", 33, "AA"}}, {}, "geo: v4 record 0: bad length 33"},
      {{{"10.0.0.0", 8, "aA"}}, {}, "geo: v4 record 0: bad cc"},
      {{{"10.0.0.0", 8, "A1"}}, {}, "geo: v4 record 0: bad cc"},
      {{{"10.0.0.0", 8, "AA"}, {"10.1.0.0", 16, "BB"}}, {}, "geo: v4 record 1: unsorted or overlapping"},
      {{{"11.0.0.0", 8, "AA"}, {"10.0.0.0", 8, "BB"}}, {}, "geo: v4 record 1: unsorted or overlapping"},
      {{{"0.0.0.0", 0, "AA"}, {"10.0.0.0", 8, "BB"}}, {}, "geo: v4 record 1: unsorted or overlapping"},
      {{{"1.0.0.0", 0, "AA"}}, {}, "geo: v4 record 0: not canonical"},
      {{}, {{"2001:db8::1", 32, "AA"}}, "geo: v6 record 0: not canonical"},
      {{}, {{"2001:db8::", 129, "AA"}}, "geo: v6 record 0: bad length 129"},
      {{}, {{"2001:db8::", 32, "zz"}}, "geo: v6 record 0: bad cc"},
      {{}, {{"2001:db8::", 32, "AA"}, {"2001:db8:1::", 48, "BB"}}, "geo: v6 record 1: unsorted or overlapping"},
      {{{"10.0.0.0", 8, "AA"}}, {{"::", 0, "AA"}, {"2001:db8::", 32, "BB"}}, "geo: v6 record 1: unsorted or overlapping"},
      {{}, {}, "geo: empty"},
  };
  for (const auto& c : cases) {
    GeoDoc g;
    g.v4 = c.v4;
    g.v6 = c.v6;
    EXPECT_EQ(install_error(g.bytes()), c.error);
  }
}

// A document without ranges has a good header and is refused for its contents, which must not
// disturb the map in use.
TEST_F(Geo, FailureKeepsThePreviousMap) {
  GeoDoc g;
  g.v4 = {{"10.0.0.0", 8, "AA"}};
  ASSERT_EQ(install_error(g.bytes()), "");
  auto before = current();
  GeoDoc empty;
  EXPECT_EQ(install_error(empty.bytes()), "geo: empty");
  EXPECT_EQ(current(), before);
  EXPECT_EQ(cc("10.1.1.1"), "AA");
}

TEST_F(Geo, SizeCap) {
  GeoDoc g;
  g.v4 = {{"10.0.0.0", 8, "AA"}, {"11.0.0.0", 8, "BB"}};
  auto doc = g.bytes();
  // Zero padding after the tables is accepted up to the cap itself, 67108864 bytes; one byte more
  // is refused.
  doc.resize(MAX_DOCUMENT_BYTES, 0);
  EXPECT_EQ(install_error(doc), "");
  EXPECT_EQ(cc("11.2.3.4"), "BB");
  doc.push_back(0);
  EXPECT_EQ(install_error(doc), "geo: body too large (67108865 bytes)");
}

TEST_F(Geo, Lookups) {
  GeoDoc g;
  g.v4 = {{"10.0.0.0", 8, "AA"}, {"12.0.0.0", 8, "CC"}, {"192.0.2.7", 32, "DD"}};
  g.v6 = {{"2001:db8::", 32, "EE"}, {"2001:db9::", 48, "FF"}};
  ASSERT_EQ(install_error(g.bytes()), "");
  struct Case {
    const char* host;
    const char* cc;
  } cases[] = {
      {"10.200.0.1", "AA"}, {"10.0.0.0", "AA"},  {"10.255.255.255", "AA"}, {"11.1.1.1", ""},
      {"9.255.255.255", ""}, {"0.0.0.0", ""},    {"12.1.2.3", "CC"},       {"13.0.0.0", ""},
      {"192.0.2.7", "DD"},  {"192.0.2.8", ""},   {"[::ffff:10.0.0.1]", "AA"}, {"::ffff:12.0.0.1.", "CC"},
      {"2001:db8:ffff::1", "EE"}, {"[2001:DB9::5]", "FF"}, {"2001:db9:1::", ""}, {"::1", ""},
      {"example.com", ""},  {"", ""},            {" 10.0.0.1 ", "AA"},
  };
  // Brackets, spaces, a trailing dot and letter case do not matter to a lookup, and an IPv4-mapped
  // IPv6 address is found among the v4 ranges.
  for (const auto& c : cases) EXPECT_EQ(cc(c.host), c.cc) << c.host;
}

// Length 0 covers 2^32 addresses, a count that does not fit in 32 bits, so the very last address
// is tried too. The v6 side must stay empty.
TEST_F(Geo, WholeSpaceRecord) {
  GeoDoc g;
  g.v4 = {{"0.0.0.0", 0, "ZZ"}};
  ASSERT_EQ(install_error(g.bytes()), "");
  EXPECT_EQ(cc("1.2.3.4"), "ZZ");
  EXPECT_EQ(cc("255.255.255.255"), "ZZ");
  EXPECT_EQ(cc("2001:db8::1"), "");
}

TEST_F(Geo, TablesAnywhereInTheDocument) {
  // The v6 table first, the v4 table after it, with padding between.
  GeoDoc g;
  g.v4 = {{"10.0.0.0", 8, "AA"}};
  g.v6 = {{"2001:db8::", 32, "EE"}};
  auto doc = g.bytes();
  // A v4 record takes 7 bytes (address 4, length 1, code 2) and a v6 record 19 (16 + 1 + 2), which
  // gives the cuts at 32 and 39.
  std::vector<std::uint8_t> v4(doc.begin() + 32, doc.begin() + 39), v6(doc.begin() + 39, doc.end());
  std::vector<std::uint8_t> out(doc.begin(), doc.begin() + 32);
  out.insert(out.end(), v6.begin(), v6.end());
  out.insert(out.end(), 5, 0xEE);
  out.insert(out.end(), v4.begin(), v4.end());
  // The header has to follow the move: offset 20 names the v6 table, now at 32, and offset 12 the
  // v4 table, now at 32 + 19 + 5 = 56.
  GeoDoc::put32(out, 20, 32);
  GeoDoc::put32(out, 12, 32 + 19 + 5);
  ASSERT_EQ(install_error(out), "");
  EXPECT_EQ(cc("10.1.1.1"), "AA");
  EXPECT_EQ(cc("2001:db8::9"), "EE");
}

TEST_F(Geo, Info) {
  EXPECT_EQ(info_json(), R"({"loaded":false})");
  GeoDoc g;
  // Neighbouring ranges with the same code are not merged in the counts: 3 + 2 = 5.
  g.v4 = {{"10.0.0.0", 8, "AA"}, {"11.0.0.0", 8, "AA"}, {"12.0.0.0", 8, "AA"}};
  g.v6 = {{"2001:db8::", 32, "EE"}, {"2001:db9::", 32, "EE"}};
  g.flags = 1;
  g.day = 19723;
  auto doc = g.bytes();
  ASSERT_EQ(install_error(doc), "");
  EXPECT_EQ(info_json(), R"({"built_day":19723,"bytes":)" + std::to_string(doc.size()) +
                             R"(,"coarsened":true,"date":"2024-01-01","loaded":true,"ranges":5,"v4":3,"v6":2})");
  struct Case {
    std::uint32_t day;
    const char* date;
  } dates[] = {{0, "1970-01-01"}, {59, "1970-03-01"}, {11016, "2000-02-29"}, {2932896, "9999-12-31"},
               {2932897, "10000-01-01"}};
  // Days count from 1970-01-01. Day 59 is 1 March because January and February 1970 have 31 + 28
  // days; the later ones try the leap day of 2000 and the step to a five-digit year.
  for (const auto& d : dates) {
    g.day = d.day;
    g.flags = 6;  // bit 0 clear
    ASSERT_EQ(install_error(g.bytes()), "");
    auto info = nlohmann::json::parse(info_json());
    EXPECT_EQ(info["date"], d.date) << d.day;
    EXPECT_EQ(info["coarsened"], false);
  }
  clear();
  EXPECT_EQ(info_json(), R"({"loaded":false})");
}

TEST_F(Geo, SetGeoReturnCodes) {
  std::vector<std::string> lines;
  sarn::log::set_max_level(sarn::log::Level::warn);
  // The sink writes to a local, so it is taken off again before the test ends.
  sarn::log::set_sink([&](sarn::log::Level, std::string_view target, std::string_view msg) {
    lines.push_back(std::string(target) + " " + std::string(msg));
  });
  GeoDoc g;
  g.v4 = {{"10.0.0.0", 8, "AA"}};
  auto doc = g.bytes();
  EXPECT_EQ(set_geo(doc.data(), doc.size()), 0);
  EXPECT_TRUE(current());
  // Forty bytes are more than a header, so it is the magic that is refused and not the length. The
  // map installed before stays.
  std::uint8_t junk[40] = {};
  EXPECT_EQ(set_geo(junk, sizeof junk), -1);
  EXPECT_TRUE(current());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "sarnsocket_core::ffi [geo] refused: geo: bad magic");
  // A null pointer clears the map whatever the length says, and returns 0 like a successful
  // install.
  EXPECT_EQ(set_geo(nullptr, 5), 0);
  EXPECT_FALSE(current());
  EXPECT_EQ(set_geo(doc.data(), 0), 0);
  sarn::log::set_sink(nullptr);
  sarn::log::set_max_level(sarn::log::Level::off);
}

}  // namespace
}  // namespace ss::geo
