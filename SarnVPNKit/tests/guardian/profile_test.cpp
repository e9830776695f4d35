// Profile records and the catalogue, the gzip reader, signature checks and pasted custom lists.
#include <SarnVPNKit/guardian/profile.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>

#include "scoring_service/scoring_service.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

namespace sarn::kit {
namespace {

using json = nlohmann::json;

TEST(GuardianProfile, DecodesWithDefaultsAndEncodesOnlyWhatIsPresent) {
  const auto p = GuardianProfile::fromJSON(json::parse(R"({"id":"x"})"));
  ASSERT_TRUE(p);
  // The name falls back to the id and the kind to domains; the three optional members stay absent,
  // and toJSON then leaves them out.
  EXPECT_EQ(*p, (GuardianProfile{"x", "x", "domains", 0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(p->toJSON(), json::parse(R"({"id":"x","name":"x","kind":"domains","entries":0})"));

  const auto full = GuardianProfile::fromJSON(json::parse(
      R"({"id":"region:eu","name":"EU","kind":"cc","entries":7.0,"version":"v2","bytes":10,"countries":["de","Fr"],"x":1})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->countries, (std::vector<std::string>{"DE", "FR"}));
  EXPECT_EQ(full->entries, 7);
  EXPECT_EQ(GuardianProfile::fromJSON(full->toJSON()), full);

  // One ill-typed member refuses the whole record rather than falling back to its default. 1.5 is
  // not whole, and 1e30 is beyond any 64-bit integer.
  for (const char* bad : {R"({"name":"n"})", R"({"id":"x","entries":1.5})", R"({"id":"x","version":3})",
                          R"({"id":"x","countries":"DE"})", R"({"id":"x","countries":["DE",1]})",
                          R"({"id":"x","entries":1e30})", R"({"id":1})", "[]"})
    EXPECT_FALSE(GuardianProfile::fromJSON(json::parse(bad))) << bad;
  EXPECT_TRUE(GuardianProfile::fromJSON(json::parse(R"({"id":"x","name":null,"kind":null,"entries":null})")));
}

TEST(GuardianProfile, IdentifierFormsAndDerivedValues) {
  struct Case {
    std::string id, kind;
    bool country, region, custom, ads, space;
    std::optional<std::string> code;
    std::string coreKind;
  };
  // Prefixes are compared with case, so Country:de is no country. ads needs the exact id or a
  // colon after it, which keeps adsx out. country: alone still has a code, an empty one. A profile
  // is space by its id geo or by its kind. coreKind keeps only the exact word domains and turns
  // the rest, such as Domains and space, into ranges.
  const std::vector<Case> cases = {
      {"country:de", "ranges", true, false, false, false, false, "DE", "ranges"},
      {"country:", "domains", true, false, false, false, false, "", "domains"},
      {"Country:de", "domains", false, false, false, false, false, std::nullopt, "domains"},
      {"region:eu", "Domains", false, true, false, false, false, std::nullopt, "ranges"},
      {"custom:0a1b2c3d", "domains", false, false, true, false, false, std::nullopt, "domains"},
      {"ads", "domains", false, false, false, true, false, std::nullopt, "domains"},
      {"ads:extra", "domains", false, false, false, true, false, std::nullopt, "domains"},
      {"adsx", "domains", false, false, false, false, false, std::nullopt, "domains"},
      {"geo", "domains", false, false, false, false, true, std::nullopt, "domains"},
      {"other", "space", false, false, false, false, true, std::nullopt, "ranges"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.kind);
    GuardianProfile p{c.id, c.id, c.kind};
    EXPECT_EQ(p.isCountry(), c.country);
    EXPECT_EQ(p.isRegion(), c.region);
    EXPECT_EQ(p.isPlace(), c.country || c.region);
    EXPECT_EQ(p.isCustom(), c.custom);
    EXPECT_EQ(p.isAds(), c.ads);
    EXPECT_EQ(p.isSpace(), c.space);
    EXPECT_EQ(p.countryCode(), c.code);
    EXPECT_EQ(p.coreKind(), c.coreKind);
  }
}

TEST(GuardianProfileCatalogue, WholeOrNotAtAllAndTheGeoEntry) {
  const auto empty = GuardianProfileCatalogue::fromJSONText("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->profiles.empty() && empty->bundles.empty());
  EXPECT_FALSE(empty->geo());
  EXPECT_EQ(empty->toJSON(), json::parse(R"({"profiles":[],"bundles":[]})"));

  const auto both = GuardianProfileCatalogue::fromJSONText(
      R"({"profiles":[{"id":"ads"},{"id":"geo","version":"p"}],"bundles":[{"id":"geo","version":"b"}]})");
  ASSERT_TRUE(both);
  // When both lists have a geo entry, the one in bundles wins; profiles is only the fallback, as
  // onlyProfiles shows.
  EXPECT_EQ(both->geo()->version, "b");
  EXPECT_EQ(GuardianProfileCatalogue::fromJSON(both->toJSON()), both);
  const auto onlyProfiles = GuardianProfileCatalogue::fromJSONText(R"({"profiles":[{"id":"geo","version":"p"}],"bundles":null})");
  ASSERT_TRUE(onlyProfiles);
  EXPECT_EQ(onlyProfiles->geo()->version, "p");

  // A single profile without an id refuses the whole catalogue, including its good entries. A null
  // list passes as missing, but an object in its place does not.
  for (const char* bad : {R"({"profiles":[{"id":"ads"},{"name":"no id"}]})", R"({"bundles":{}})", "[]", "{", "null"})
    EXPECT_FALSE(GuardianProfileCatalogue::fromJSONText(bad)) << bad;
}

// A gzip file built by hand around a raw deflate stream: the header fields the reader must skip.
std::string withHeader(unsigned char flags, std::string_view fields, std::string_view text) {
  const std::string z = scoring::gzip(text);  // 10-byte header, deflate, 8-byte trailer
  // Cutting at byte 10 relies on scoring::gzip writing no optional header fields of its own. Byte
  // 3 holds the flags that announce the fields put in between; stream and trailer follow
  // unchanged.
  std::string out = z.substr(0, 10);
  out[3] = static_cast<char>(flags);
  out += fields;
  out += z.substr(10);
  return out;
}

TEST(GuardianGzip, HeaderFieldsAndBrokenFiles) {
  const std::string text = "ads.example\ntracker.example\n";
  EXPECT_EQ(GuardianGzip::inflate(scoring::gzip(text)), text);
  // The extra field starts with its length, low byte first: 3, then three bytes. The explicit
  // lengths keep the zero bytes, at which a plain literal would end.
  const std::string extra = std::string("\x03\x00", 2) + "abc";
  // The flags 4, 8, 16 and 2 announce extra field, name, comment and header checksum, and the
  // fields must stand in that order. hc is filler in the checksum's place, so the reader skips
  // those two bytes and does not compare them.
  EXPECT_EQ(GuardianGzip::inflate(withHeader(4 | 8 | 16 | 2, extra + std::string("name\0note\0", 10) + "hc", text)), text);

  // Header and trailer alone take 10 + 8 = 18 bytes, so a file with any stream in it has at least
  // 19.
  EXPECT_FALSE(GuardianGzip::isGzip(std::string("\x1f\x8b", 2) + std::string(16, '\0')));  // 18 bytes
  EXPECT_TRUE(GuardianGzip::isGzip(std::string("\x1f\x8b", 2) + std::string(17, '\0')));
  EXPECT_FALSE(GuardianGzip::inflate(std::string("\x1f\x8b\x07", 3) + scoring::gzip(text).substr(3)));  // not deflate
  // An extra field, a name or a comment running into the trailer or past the end.
  const std::string tiny = scoring::gzip("");
  EXPECT_FALSE(GuardianGzip::inflate(withHeader(4, std::string("\xff\x00", 2), "")));
  std::string unterminated = tiny.substr(0, 10) + std::string(20, 'n');
  unterminated[3] = 8;
  EXPECT_FALSE(GuardianGzip::inflate(unterminated));
  // The name n and its zero byte fill bytes 10 and 11, and the 8 trailer bytes follow at once. The
  // name does end, but no byte is left for a stream.
  std::string intoTrailer = tiny.substr(0, 10) + "n" + std::string(1, '\0') + std::string(8, 't');
  intoTrailer[3] = 8;
  EXPECT_FALSE(GuardianGzip::inflate(intoTrailer));
  // Truncated and corrupt streams.
  const std::string whole = scoring::gzip(std::string(100000, 'a') + text);
  EXPECT_FALSE(GuardianGzip::inflate(whole.substr(0, whole.size() / 2)));
  std::string corrupt = whole;
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0xFF);
  corrupt[13] = static_cast<char>(corrupt[13] ^ 0xFF);
  EXPECT_FALSE(GuardianGzip::inflate(corrupt));
  // The limit holds exactly.
  EXPECT_EQ(GuardianGzip::inflate(scoring::gzip(std::string(1000, 'x')), 1000)->size(), 1000u);
  EXPECT_FALSE(GuardianGzip::inflate(scoring::gzip(std::string(1001, 'x')), 1000));
}

// A gzip file of `n` zero bytes, made without holding them.
std::string gzipZeros(std::size_t n) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string out;
  char buf[1 << 16];
  // Each round feeds up to 1 MiB from the same block of zeros, so 1 GiB takes 1024 rounds. left is
  // reduced before deflate is called: at 0 the current chunk is the last and goes in with
  // Z_FINISH. For n = 0 the first round already finishes, with no input.
  for (std::size_t left = n;;) {
    const std::size_t chunk = std::min(left, zeros.size());
    left -= chunk;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(chunk);
    int rc = Z_OK;
    // A full buffer means that deflate may have more to give; only when room is left over has it
    // taken the whole chunk.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) {
      EXPECT_EQ(rc, Z_STREAM_END);
      break;
    }
  }
  deflateEnd(&z);
  return out;
}

TEST(GuardianGzip, ABombGivesNothingInBoundedMemory) {
  // About 1 MiB of gzip that inflates to 1 GiB.
  const std::string bomb = gzipZeros(std::size_t{1} << 30);
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  // The largest allowed output passes. Coming before the first measurement, this call also raises
  // the peak: ru_maxrss does not fall again, so the difference below shows only what the bomb adds
  // on top of an inflate of full size.
  ASSERT_EQ(GuardianGzip::inflate(gzipZeros(GuardianGzip::maxOutput))->size(), GuardianGzip::maxOutput);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_FALSE(GuardianGzip::inflate(bomb));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The peak resident size may grow by the 64 MiB limit and some slack, never by the whole output.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024) << "kilobytes";
}

TEST(GuardianProfileStoreVerify, SignatureFormsAndLengths) {
  const auto key = scoring::SigningKey::generate();
  const std::string body = "ads.example\n";
  const std::string sig = key.sign(body);
  const std::string hex = scoring::toHex(sig), b64 = scoring::toBase64(sig);
  ASSERT_EQ(hex.size(), 128u);
  ASSERT_EQ(b64.size(), 88u);
  std::string upperHex = hex;
  for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string k = key.publicKeyHex();
  for (const auto& good : {hex, b64, upperHex, " \t" + hex + "  ", "\t" + b64 + " "})
    EXPECT_TRUE(GuardianProfileStore::verify(body, good, k)) << good;

  // In Base64, 65 bytes take 88 characters just as 64 do, with one padding sign instead of two.
  // The length of the text can't tell them apart, so the decoded bytes must be counted.
  const std::string sig63 = sig.substr(0, 63), sig65 = sig + "x";
  // Spaces and tabs around a signature are allowed above, but a line break is not, nor is Base64
  // without its two padding signs. The g stands in a text of the right length, 128, so only the
  // digit itself is wrong.
  for (const auto& bad : {scoring::toHex(sig63), scoring::toBase64(sig63), scoring::toHex(sig65), scoring::toBase64(sig65),
                          std::string(), hex + "\n", b64.substr(0, 86), hex.substr(1), "g" + hex.substr(1),
                          scoring::toHex(key.sign("other"))})
    EXPECT_FALSE(GuardianProfileStore::verify(body, bad, k)) << bad;
  EXPECT_FALSE(GuardianProfileStore::verify(body + " ", hex, k));
  // No key, a malformed key, a key that is no point: nothing verifies.
  for (const std::string& badKey : {std::string(), k.substr(2), "zz" + k.substr(2), std::string(64, 'f')})
    EXPECT_FALSE(GuardianProfileStore::verify(body, hex, badKey)) << badKey;
  EXPECT_FALSE(GuardianProfileStore::verify(body, hex, scoring::SigningKey::generate().publicKeyHex()));
}

TEST(GuardianProfileStoreCustom, PastedTextGivesHostNames) {
  const std::string text =
      "# a hosts file\n"
      "0.0.0.0 Ads.Example.com  # comment\r\n"
      "127.0.0.1\ttrack.example.org extra\r"
      "localhost.\n"
      "localhost\n"
      "nodot\n"
      "*.*.wild.example.net\n"
      "https://user@Cdn.Example.io:8443/path?q=1\n"
      "example.org/some/path\n"
      "host.example:8080\n"
      "ads.example.com\n"
      "\v  ..dots.example..  \f"
      "sp ace.example\n"
      "bad!char.example\x0b"
      "::1 v6.example\xc2\x85"
      "under_score.example\xe2\x80\xa8"
      "b\xc3\xbc" "cher.example\xe2\x80\xa9"
      "0.0.0.0\n";
  EXPECT_EQ(GuardianProfileStore::parseCustom(text),
            (std::vector<std::string>{"ads.example.com", "track.example.org", "wild.example.net", "cdn.example.io",
                                      "example.org", "dots.example", "v6.example", "under_score.example",
                                      "xn--bcher-kva.example", "0.0.0.0"}));
}

TEST(GuardianProfileStoreCustom, NamesOfLettersInAnyScriptTakeTheirASCIIFormAndNothingElsePasses) {
  struct Case {
    const char* line;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"B\u00dcCHER.example", "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", "xn--e1afmkfd.xn--p1ai"},
      {"\u4f8b\u3048.jp", "xn--r8jz45g.jp"},
      {"https://\u00e4rger.example/path", "xn--rger-koa.example"},
      {"0.0.0.0 m\u00fcnchen.example", "xn--mnchen-3ya.example"},
      {"cafe\u0301.example", "xn--caf-dma.example"},  // a combining accent joins its letter
      {"\u0967\u0968\u0969.example", "xn--e4bcd.example"},  // Devanagari digits
      {"under_sc\u00f6re.example", "xn--under_scre-lcb.example"},
      {"\u0661\u0662\u0663.example", std::nullopt},  // digits of a right-to-left script alone: no valid form
      {"-b\u00fccher.example", std::nullopt},          // a label may not begin with "-"
      {"\U0001F600.example", std::nullopt},           // an emoji is no letter
      {"i\u2764\ufe0f.example", std::nullopt},
      {"ctl\u0080x.example", std::nullopt},           // a C1 control character
      {"zero\u200bwidth.example", std::nullopt},      // a format character
      {"\u0301mark.example", std::nullopt},            // a mark with no letter before it
      {"\u00bd.example", std::nullopt},                // a number that is no decimal digit
      {"x\u2044y.example", std::nullopt},              // a fraction slash
      {"bad\xff" "byte.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto hosts = GuardianProfileStore::parseCustom(c.line);
    if (c.host) EXPECT_EQ(hosts, std::vector<std::string>{*c.host});
    else EXPECT_TRUE(hosts.empty()) << (hosts.empty() ? "" : hosts.front());
  }
  // The Unicode and the ASCII form are one name.
  EXPECT_EQ(GuardianProfileStore::parseCustom("b\u00fccher.example\nxn--bcher-kva.example\nB\u00dcCHER.EXAMPLE"),
            std::vector<std::string>{"xn--bcher-kva.example"});
}

TEST(GuardianProfileStoreCustom, StopsAtTheCap) {
  std::string text;
  // i runs to cap + 5 inclusive, so there are cap + 6 different names behind the repeated
  // h0.example. The repeat takes no place: otherwise the last host would be number cap - 2 and not
  // cap - 1.
  for (std::size_t i = 0; i <= GuardianProfileStore::customCap + 5; ++i) text += "h" + std::to_string(i) + ".example\n";
  const auto hosts = GuardianProfileStore::parseCustom("h0.example\n" + text);
  ASSERT_EQ(hosts.size(), GuardianProfileStore::customCap);
  EXPECT_EQ(hosts.front(), "h0.example");
  EXPECT_EQ(hosts.back(), "h" + std::to_string(GuardianProfileStore::customCap - 1) + ".example");
}

}  // namespace
}  // namespace sarn::kit
