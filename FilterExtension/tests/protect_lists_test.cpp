/*
 * Checks how block lists are parsed, looked up and assembled from files on disk. The first tests
 * feed text straight to addEntries and ask match for the list that owns a host or address; network
 * and gunzip are also called alone. The gzip bodies are put together by hand from zlib's raw
 * deflate, so single header fields can be added or damaged. The build tests write bodies into a
 * temporary directory under the names bodyURL gives, then hand build or stamp a source with a
 * catalogue, custom entries and enabled ids.
 */
#include <FilterExtension/protect_lists.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace sarn::filter {
namespace {

using platform::testing::TempDir;

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Raw deflate of `text`, made by zlib.
std::string deflateRaw(std::string_view text) {
  // Zeroed members make zlib use its default allocator.
  z_stream z{};
  // Negative window bits ask for bare deflate data without zlib's own header and checksum, since
  // gzipMember supplies the framing.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is the worst case for one call, so a single deflate with Z_FINISH must reach
  // Z_STREAM_END.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A gzip member: the header with the given flags and their fields, the data, a trailer.
std::string gzipMember(std::string_view text, std::uint8_t flags = 0, std::uint8_t method = 8) {
  // Ten fixed bytes: the two magic bytes, method, flags, four bytes of time, the extra flags and
  // the system. The optional fields must follow in the order extra, name, comment, header
  // checksum.
  std::string out{'\x1f', '\x8b', static_cast<char>(method), static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
  // The length 5 is stored low byte first. The literal is split so that the "e" is not read as
  // part of the hex escape, and the size is given because of the embedded zero.
  if (flags & 0x04) out += std::string("\x05\x00" "extra", 7);
  // Nine characters take in the terminating zero that ends the name.
  if (flags & 0x08) out += std::string("list.txt\0", 9);
  if (flags & 0x10) out += std::string("a comment\0", 10);
  // Filler rather than a real header checksum; the cases with flag 0x02 still expect the text
  // back.
  if (flags & 0x02) out += std::string("\x12\x34", 2);
  out += deflateRaw(text);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  // Low byte first: a checksum of 0x11223344 is stored as 44 33 22 11. It covers the unpacked
  // text, as does the length after it.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xFF));
  return out;
}

std::optional<std::string> gunzip(const std::string& body, std::size_t limit = ProtectLists::kMaxBodyBytes) {
  return ProtectLists::gunzip(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), limit);
}

// Besides newline and CRLF, the text separates lines with vertical tab, form feed, U+0085, U+2028
// and U+2029, the last three as UTF-8 bytes.
TEST(ProtectListsTest, DomainLinesHostsFilesAndTheirSkippedTokens) {
  ProtectLists lists;
  const std::size_t taken = lists.addEntries(
      "**.ads.example\n"            // not a "*." prefix: stays as written apart from the dots
      "*.*.Tracker.Example\r\n"     // both "*." go, lower case
      ".dots.example.\v"
      "0.0.0.0 one.example two.example # a comment\f"
      "0.0.0.0 localhost\n"
      "first.example second.example\n"  // two names without an address: none
      "   \t  \n# only a comment\n"
      "192.0.2.1\n"                 // an address is no domain
      "bad/slash.example\n"
      "ip6-allnodes\xc2\x85" "nel.example\xe2\x80\xa8" "ls.example\xe2\x80\xa9" "ps.example",
      false, "Ads");
  // One each from the first three lines, two from the hosts line, and the three names behind the
  // Unicode separators.
  EXPECT_EQ(taken, 8u);
  for (const char* host : {"tracker.example", "a.b.tracker.example", "dots.example", "one.example", "two.example",
                           "nel.example", "ls.example", "ps.example", "**.ads.example"})
    EXPECT_EQ(lists.match(host, "198.51.100.1"), "Ads") << host;
  // A listed name covers itself and names below it at a dot: its parent "example" and the longer
  // label "xtracker" must both miss.
  for (const char* host : {"example", "xtracker.example", "localhost", "first.example", "second.example", "ip6-allnodes"})
    EXPECT_FALSE(lists.match(host, "198.51.100.1")) << host;
  EXPECT_FALSE(lists.match("192.0.2.1", "192.0.2.1")) << "an address host never matches a domain";
}

// The name table grows many times over while lists are added one line at a time and in bulk;
// every name, every name below one and every miss answers as a plain map of the same lines does.
TEST(ProtectListsTest, ManyNamesOverSeveralListsAnswerAsAMapOfThem) {
  // A fixed seed repeats the same names on each run.
  std::mt19937 random(11);
  // 30,000 numbers times 7 tails give 210,000 possible names, so the 36,000 draws repeat some of
  // them within and across lists.
  const auto name = [&] { return "n" + std::to_string(random() % 30'000) + ".d" + std::to_string(random() % 7) + ".example"; };
  ProtectLists lists;
  std::map<std::string, std::string> model;  // the first list keeps a name
  for (const std::string list : {"First", "Second", "Third"}) {
    std::string bulk;
    for (int i = 0; i < 12'000; ++i) {
      const std::string n = name();
      model.try_emplace(n, list);
      // Every fiftieth name is added at once, ahead of the bulk text. That order does not disturb
      // the model, as both carry the same list name.
      if (i % 50 == 0) {
        // The count is of accepted names, not new ones: a name already held must still give 1.
        EXPECT_EQ(lists.addEntries(n, false, list), 1u);
      } else {
        // Every third number gets an address in front, which mixes hosts lines with plain domain
        // lines.
        bulk += (i % 3 ? "" : "0.0.0.0 ") + n + "\n";
      }
    }
    lists.addEntries(bulk, false, list);
  }
  EXPECT_EQ(lists.domainCount(), model.size());
  for (const auto& [n, list] : model) {
    ASSERT_EQ(lists.match(n, "198.51.100.1"), list) << n;
    ASSERT_EQ(lists.match("a.b." + n, "198.51.100.1"), list) << n;
  }
  // The generator stops at n29999, so these names from n30000 on were never added.
  for (int i = 0; i < 20'000; ++i) {
    const std::string n = "n" + std::to_string(30'000 + i) + ".d" + std::to_string(i % 7) + ".example";
    ASSERT_FALSE(lists.match(n, "198.51.100.1")) << n;
    ASSERT_FALSE(lists.match(n.substr(1), "198.51.100.1")) << n;  // a shorter name with the same tail
  }
}

TEST(ProtectListsTest, NetworkTokensAndTheirGroups) {
  struct Case {
    const char* token;
    std::optional<int> len;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"10.1.2.3/8", 8, {10, 0, 0, 0}},
      {"192.0.2.1", 32, {192, 0, 2, 1}},
      {"==192.0.2.0==/+24", 24, {192, 0, 2, 0}},
      {"2001:db8:1:2::5/33", 33, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"[::1]", 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"192.0.2.1/33", std::nullopt, {}},
      {"2001:db8::/129", std::nullopt, {}},
      {"192.0.2.1/-1", std::nullopt, {}},
      {"192.0.2.1/", std::nullopt, {}},
      {"example.net", std::nullopt, {}},
      {"1.2.3", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto net = ProtectLists::network(c.token);
    ASSERT_EQ(net.has_value(), c.len.has_value());
    if (!net) continue;
    EXPECT_EQ(net->len, *c.len);
    // Only the first size bytes belong to the address, 4 for IPv4 and 16 for IPv6.
    EXPECT_EQ(std::vector<std::uint8_t>(net->bytes.begin(), net->bytes.begin() + net->size), c.bytes);
  }
  EXPECT_EQ(ProtectLists::addressBytes("fe80::1%en0")->size(), 16u);

  ProtectLists lists;
  EXPECT_EQ(lists.addEntries("10.1.2.3/8\n192.0.2.1\n192.0.2.1/33\nexample.net\n10.0.0.0/8 extra\n2001:db8::/32", true, "Nets"), 3u);
  EXPECT_EQ(lists.match("example.net", "10.200.1.1"), "Nets");
  EXPECT_EQ(lists.match("x", "192.0.2.1"), "Nets");
  EXPECT_FALSE(lists.match("x", "192.0.2.2"));
  EXPECT_EQ(lists.match("x", "2001:db8:ffff::1"), "Nets");
  EXPECT_FALSE(lists.match("x", "11.0.0.1"));
  EXPECT_FALSE(lists.match("10.0.0.1", "not an address"));
}

TEST(ProtectListsTest, GzipBodiesAreUnpackedWithinTheirBounds) {
  const std::string text = "one.example\ntwo.example\n";
  // 0x1E sets the four optional fields together, which checks that they are passed over in order.
  for (std::uint8_t flags : {0x00, 0x02, 0x04, 0x08, 0x10, 0x1E}) {
    SCOPED_TRACE(static_cast<int>(flags));
    EXPECT_EQ(gunzip(gzipMember(text, flags)), text);
  }
  const auto good = gzipMember(text);
  EXPECT_FALSE(gunzip(gzipMember(text, 0, 7))) << "another method";
  // Twelve bytes are the 8-byte trailer and the last 4 bytes of deflate data.
  EXPECT_FALSE(gunzip(good.substr(0, good.size() - 12))) << "truncated";
  EXPECT_FALSE(gunzip(good.substr(0, 12))) << "shorter than a header and trailer";
  // The field claims 65,535 bytes where eight follow. At 20 bytes the member is longer than the 18
  // of header and trailer, so the field's own length has to be checked.
  EXPECT_FALSE(gunzip(std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03\xff\xff", 12) + std::string(8, '\0'))) << "extra field past the end";
  EXPECT_FALSE(gunzip(std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03no terminator", 23) + std::string(8, '\0')))
      << "file name past the end";
  // A small member that inflates past the limit is refused, not allocated.
  const std::string big(1 << 20, 'a');
  bool tooLarge = false;
  const auto packed = gzipMember(big);
  EXPECT_FALSE(ProtectLists::gunzip(std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()), 1 << 16,
                                    &tooLarge));
  // The flag tells a body over the limit from a damaged one.
  EXPECT_TRUE(tooLarge);
  // The limit is inclusive: exactly 1 << 20 bytes still unpack.
  EXPECT_EQ(gunzip(gzipMember(big), 1 << 20)->size(), big.size());
}

class ProtectListsBuildTest : public ::testing::Test {
 protected:
  void body(const std::string& id, const std::string& content) {
    const auto path = ProtectLists::bodyURL(id, dir.path());
    std::filesystem::create_directories(path->parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // build or stamp looks.
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << content;
  }
  ProtectLists::Source source(std::vector<std::string> enabled) {
    ProtectLists::Source s;
    s.enabled = std::move(enabled);
    // "mal" has no kind and is read as domains; the last profile has no id to be enabled by.
    s.catalogue = bytesOf(R"({"profiles":[{"id":"ads","name":"Ads","kind":"domains"},{"id":"nets-a","name":"Nets A","kind":"ips"},
      {"id":"nets-b","name":"Nets B","kind":"ips"},{"id":"country:ru","name":"Russia","kind":"space"},
      {"id":"country:kp","name":"North Korea","kind":"geo"},{"id":"mal","name":"Malware"},{"name":"no id"}]})");
    // The custom "mal" takes precedence over the catalogue's name, and "custom:1", having no name,
    // is shown by its id.
    s.custom = bytesOf(R"([{"id":"mal","name":"My malware"},{"id":"custom:1"}])");
    s.shared = dir.path();
    return s;
  }
  TempDir dir{"sarn-protect-lists"};
};

TEST_F(ProtectListsBuildTest, ListsInIdOrderWithTheirNamesKindsAndSummaries) {
  body("ads", "shared.example\nads.example\n");
  body("mal", gzipMember("shared.example\nmal.example\n"));  // the custom entry renames it
  body("nets-a", "198.51.100.0/24\n203.0.113.0/24\n");
  body("nets-b", "198.51.100.0/24\n");
  body("country:ru", "ignored.example\n");
  body("custom:1", "*.custom.example\n");
  body("broken", gzipMember("x.example\n").substr(0, 25));
  body("latin", "caf\xe9.example\n");  // not UTF-8
  const auto lists = ProtectLists::build(
      source({"nets-b", "mal", "ads", "nets-a", "country:ru", "country:kp", "custom:1", "broken", "latin", "missing"}));
  EXPECT_TRUE(lists.built());
  EXPECT_EQ(lists.match("shared.example", "192.0.2.9"), "Ads") << "the first list in id order keeps a shared name";
  EXPECT_EQ(lists.match("x.mal.example", "192.0.2.9"), "My malware");
  // Names and ranges settle ties in opposite ways: nets-b comes after nets-a and takes the equal
  // range, while Ads comes first and keeps the shared name.
  EXPECT_EQ(lists.match("h", "198.51.100.7"), "Nets B") << "a later list wins an equal range";
  EXPECT_EQ(lists.match("h", "203.0.113.7"), "Nets A");
  EXPECT_FALSE(lists.match("ignored.example", "192.0.2.9")) << "no body is read for kind space";
  EXPECT_FALSE(lists.match("x.example", "192.0.2.9")) << "a broken gzip body skips its list";
  EXPECT_EQ(lists.countryList("RU"), "Russia");
  EXPECT_EQ(lists.countryList("KP"), "North Korea") << "a country blocks without a body";
  using List = firewall::FWProtectState::List;
  // Counts are of accepted entries, so mal shows 2 although Ads owns shared.example. Country lists
  // and bodies that are broken, not UTF-8 or absent do not appear.
  EXPECT_EQ(lists.lists(), (std::vector<List>{{"ads", "Ads", 2}, {"custom:1", "custom:1", 1}, {"mal", "My malware", 2},
                                              {"nets-a", "Nets A", 2}, {"nets-b", "Nets B", 1}}));
  EXPECT_EQ(lists.stampText().substr(0, 20), "ads,broken,country:k");
}

TEST_F(ProtectListsBuildTest, TheStampFollowsTheSetAndEveryRewrite) {
  body("ads", "a.example\n");
  const auto s = source({"ads", "mal"});
  const auto first = ProtectLists::stamp(s);
  // The sorted ids come first, then after the bar each body's size: "a.example" and its newline
  // are 10 bytes.
  EXPECT_TRUE(first.starts_with("ads,mal|ads=10/")) << first;
  EXPECT_EQ(ProtectLists::stamp(s), first);
  // Same size, same second: the nanoseconds still tell.
  const auto path = *ProtectLists::bodyURL("ads", dir.path());
  // Read before the rewrite, which replaces it; the new time is then set from it and not left to
  // the clock.
  const auto t = std::filesystem::last_write_time(path);
  body("ads", "b.example\n");
  std::filesystem::last_write_time(path, t + std::chrono::nanoseconds(1000));
  EXPECT_NE(ProtectLists::stamp(s), first);
  // "mal" has no body here, yet dropping its id changes the stamp.
  EXPECT_NE(ProtectLists::stamp(source({"ads"})), ProtectLists::stamp(s));
  EXPECT_EQ(ProtectLists::bodyURL("a b/c:é", dir.path())->filename(), "a_b_c_é.body") << "the kit's file name";
  EXPECT_FALSE(ProtectLists::bodyURL("ads", std::nullopt));
}

TEST_F(ProtectListsBuildTest, StoreDataThatIsNotACatalogueContributesNothing) {
  body("ads", "ads.example\n");
  for (const char* catalogue : {"not json", "[1,2]", R"({"profiles":{"id":"ads"}})", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]"}) {
    SCOPED_TRACE(catalogue);
    auto s = source({"ads"});
    s.catalogue = bytesOf(catalogue);
    // Without custom entries the catalogue is the one possible source of a name.
    s.custom.reset();
    const auto lists = ProtectLists::build(s);
    EXPECT_EQ(lists.match("ads.example", "192.0.2.1"), "ads") << "named by its id, kind domains";
  }
}

}  // namespace
}  // namespace sarn::filter
