// The profile store against the local scoring service over loopback: catalogue and body fetches
// with real signatures, entity tags and time-based freshness, the settings it keeps and the body
// files in a temporary shared directory.
#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/guardian/geo_store.hpp>
#include <SarnVPNKit/guardian/profile_store.hpp>

#include "../test_support.hpp"
#include "sarnsocket/testing/geo_doc.hpp"
#include "scoring_service/scoring_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

namespace sarn::kit {
namespace {

using json = nlohmann::json;
using Store = GuardianProfileStore;
using FetchError = GuardianProfileStore::FetchError;
using scoring::ProfileBody;

// One service per process: the endpoints are fixed at their first use.
struct Service {
  // Declared before the service, whose initialiser copies it; members are initialised in the order
  // they are declared.
  scoring::SigningKey key = scoring::SigningKey::generate();
  scoring::ScoringService service{[this] {
    scoring::Options o;
    o.signingKey = key;
    return o;
  }()};
  // Comes last because it needs the port of the running service. The result is kept so that SetUp
  // can stop a test whose requests would not reach this service.
  bool based = GuardianEndpoints::setBaseForTesting("http", "127.0.0.1", service.port());
};

// Built at first use and kept until the process ends. The function shares its name with the
// namespace, but a name before "::" is not looked up among functions, so scoring::kProfilesPath
// still means the namespace.
Service& scoring() {
  static Service s;
  return s;
}

// The service is shared by the tests, while the brand with its settings and directory is new for
// each one. The reference to the service is declared first because the brand takes the public key
// from it; bodies signed with any other key would be refused.
class ProfileStoreTest : public ::testing::Test {
 protected:
  // Removes a catalogue left by an earlier test. Profiles set on the service are not cleared, so a
  // test sets the ones it needs. Noting the request count lets requests() leave out earlier
  // traffic.
  void SetUp() override {
    ASSERT_TRUE(svc.based);
    svc.service.setCatalogue(std::nullopt);
    start = svc.service.requests().size();
  }
  // Requests since the test began.
  std::vector<scoring::RecordedRequest> requests() const {
    auto all = svc.service.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(start), all.end()};
  }
  // Gives the stored bytes as they are, without inflating them, which is what separates it from
  // bodyText. No directory and an unreadable file both come back as no value.
  std::optional<std::string> onDisk(std::string_view id) const {
    const auto d = Store::directory(false);
    if (!d) return std::nullopt;
    auto r = d->read(Store::fileName(id), Store::maxBodyBytes);
    if (r.status != platform::FileRead::Status::ok) return std::nullopt;
    return r.bytes;
  }

  Service& svc = scoring();
  test::InstalledBrand brand{"tabs", true, {{"SarnProfileSigningKey", svc.key.publicKeyHex()}, {"BrandCashierKey", "app-key"}}};
  platform::HttpSession session = platform::HttpSession::direct();
  std::size_t start = 0;
  // The time is passed into each fetch, so freshness is worked out from this fixed moment and not
  // from the machine's clock.
  const platform::Date t0 = test::utc(2026, 3, 1, 12);
};

TEST_F(ProfileStoreTest, CatalogueIsStoredOnlyWhenItArrivesWhole) {
  EXPECT_FALSE(Store::fetchCatalogue(session)) << "404";
  const json good = json::parse(R"({"profiles":[{"id":"ads","name":"Ads"},{"id":"geo","kind":"space"}],"bundles":[]})");
  svc.service.setCatalogue(good);
  const auto c = Store::fetchCatalogue(session);
  ASSERT_TRUE(c);
  EXPECT_EQ(Store::catalogue(), c);
  // Compared in the form the parser gives, so defaults filled in for missing fields are the same
  // on both sides.
  EXPECT_EQ(c->toJSON(), GuardianProfileCatalogue::fromJSON(good)->toJSON());

  // One entry without an id spoils the whole catalogue; keeping just "ads" would silently drop a
  // profile the service meant to offer.
  svc.service.setCatalogue(json::parse(R"({"profiles":[{"id":"ads"},{"name":"no id"}]})"));
  EXPECT_FALSE(Store::fetchCatalogue(session));
  // The body is a valid catalogue, so the refusal can come from nothing but the status 500.
  svc.service.script(std::string(scoring::kProfilesPath), scoring::Reply{500, good.dump()});
  EXPECT_FALSE(Store::fetchCatalogue(session));
  EXPECT_EQ(Store::catalogue(), c) << "a failed fetch keeps the stored catalogue";

  const auto sent = requests();
  // One request for each fetch above: the 404, the good catalogue, the incomplete one and the 500.
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, scoring::kProfilesPath);
    EXPECT_EQ(r.header("X-App-Key"), "app-key");
    // The catalogue is asked for without a tag, even once a copy is stored, so a reply carries it
    // in full.
    EXPECT_FALSE(r.header("If-None-Match"));
  }
  Store::setCatalogue(std::nullopt);
  EXPECT_FALSE(Store::catalogue());
}

TEST_F(ProfileStoreTest, BodiesAreFetchedWhenStaleOrForcedAndConfirmedByTheirTag) {
  svc.service.setProfile("ads", ProfileBody{.bytes = "ads.example\n", .etag = "W/\"v1\""});
  // No value means success here; a failure returns a FetchError. The fetch is not forced, but with
  // nothing stored the body counts as due.
  EXPECT_EQ(Store::fetchBody("ads", session, false, t0), std::nullopt);
  EXPECT_EQ(onDisk("ads"), "ads.example\n");
  EXPECT_EQ(Store::meta().at("ads"), (Store::Meta{"W/\"v1\"", t0}));
  EXPECT_FALSE(requests().back().header("If-None-Match")) << "nothing stored yet";

  struct Case {
    const char* name;
    double hoursLater;
    bool force;
    bool requested;
  };
  // The age limit lies between 23 and 25 hours, and force overrides it. In the last row now is
  // five hours before the stored fetch time; the negative age counts as fresh, so a clock set back
  // does not cause a request.
  const std::vector<Case> cases = {
      {"23 h later", 23, false, false},
      {"23 h later, forced", 23, true, true},
      {"25 h later", 25, false, true},
      {"a fetch time in the future", -5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the fetch time back to t0, because a 304 in an earlier row has moved it and the hours
    // are counted from t0.
    Store::setMeta({{"ads", {"W/\"v1\"", t0}}});
    const auto before = svc.service.requests().size();
    const auto now = t0.adding(c.hoursLater * 3600);
    EXPECT_EQ(Store::fetchBody("ads", session, c.force, now), std::nullopt);
    const auto all = svc.service.requests();
    ASSERT_EQ(all.size() - before, c.requested ? 1u : 0u);
    // Without a request the last recorded one belongs to an earlier row, so its header says
    // nothing about this one.
    if (!c.requested) continue;
    // The tag goes back exactly as it was received, with the weak prefix and the quotes.
    EXPECT_EQ(all.back().header("If-None-Match"), "W/\"v1\"");
    EXPECT_EQ(Store::meta().at("ads"), (Store::Meta{"W/\"v1\"", now})) << "a 304 renews the time";
  }
  EXPECT_EQ(onDisk("ads"), "ads.example\n");

  // A 304 for a body without metadata: no tag, the current time, the file untouched.
  Store::setMeta({});
  svc.service.script(std::string(scoring::kProfilesPath) + "/ads", scoring::Reply{304, ""});
  // Missing metadata makes the body due even though the file is there and nothing is forced. The
  // 304 has to be scripted because the request has no stored tag to send; the scripted reply
  // serves this one request, and the next fetch gets the real body.
  EXPECT_EQ(Store::fetchBody("ads", session, false, t0), std::nullopt);
  EXPECT_EQ(Store::meta().at("ads"), (Store::Meta{std::nullopt, t0}));
  EXPECT_EQ(onDisk("ads"), "ads.example\n");

  // A changed body with a new tag replaces the file.
  svc.service.setProfile("ads", ProfileBody{.bytes = "new.example\n", .etag = "\"v2\""});
  // Has to be forced: the metadata says the body was fetched at t0, which is also the time passed
  // in.
  EXPECT_EQ(Store::fetchBody("ads", session, true, t0), std::nullopt);
  EXPECT_EQ(onDisk("ads"), "new.example\n");
  EXPECT_EQ(Store::meta().at("ads").etag, "\"v2\"");

  // A body without an entity tag leaves none.
  svc.service.setProfile("plain", ProfileBody{.bytes = "p.example"});
  EXPECT_EQ(Store::fetchBody("plain", session, false, t0), std::nullopt);
  EXPECT_EQ(Store::meta().at("plain").etag, std::nullopt);
}

TEST_F(ProfileStoreTest, OnlyProperlySignedBodiesAreKept) {
  using Enc = ProfileBody::Encoding;
  struct Case {
    const char* name;
    ProfileBody body;
    std::optional<FetchError> result;
  };
  // Four header names are accepted, in hex or Base64 and with blanks around the value. The refused
  // rows have no signature, one made over other bytes, or one under a name that is not looked for.
  const std::vector<Case> cases = {
      {"X-Signature-Ed25519, hex", {.bytes = "a.example", .signatureHeader = "X-Signature-Ed25519"}, std::nullopt},
      {"X-Signature, Base64", {.bytes = "b.example", .signatureHeader = "X-Signature", .encoding = Enc::base64}, std::nullopt},
      {"X-SarnShield-Signature, hex with blanks",
       {.bytes = "c.example", .signatureHeader = "X-SarnShield-Signature", .signaturePadding = " \t"}, std::nullopt},
      {"Signature only, Base64 with blanks",
       {.bytes = "d.example", .signatureHeader = "Signature", .encoding = Enc::base64, .signaturePadding = "  "}, std::nullopt},
      {"no signature header", {.bytes = "forged.example", .signatureHeader = ""}, FetchError::badSignature},
      {"signed over other bytes", {.bytes = "forged.example", .signedBytes = "a.example"}, FetchError::badSignature},
      {"an unknown header name", {.bytes = "forged.example", .signatureHeader = "X-Sig"}, FetchError::badSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from the same accepted body with the tag "old", so a refused one can be
    // seen to leave both the file and its metadata alone.
    Store::removeBody("list");
    svc.service.setProfile("list", ProfileBody{.bytes = "old.example", .etag = "\"old\""});
    ASSERT_EQ(Store::fetchBody("list", session, true, t0), std::nullopt);
    svc.service.setProfile("list", c.body);
    // Forced, because the old body is just a minute old. The different time would show up in the
    // metadata if a refused body renewed it.
    EXPECT_EQ(Store::fetchBody("list", session, true, t0.adding(60)), c.result);
    if (c.result) {
      EXPECT_EQ(onDisk("list"), "old.example") << "the old body stays";
      EXPECT_EQ(Store::meta().at("list"), (Store::Meta{"\"old\"", t0})) << "and its metadata";
    } else {
      EXPECT_EQ(onDisk("list"), c.body.bytes);
    }
  }
}

TEST_F(ProfileStoreTest, FailuresChangeNothing) {
  svc.service.setProfile("ads", ProfileBody{.bytes = "ads.example", .etag = "\"1\""});
  ASSERT_EQ(Store::fetchBody("ads", session, false, t0), std::nullopt);
  // Taken after the one successful fetch and compared at the end. The later fetches pass a time
  // one second on, so a failure that touched the fetch time would show.
  const auto meta = Store::meta();

  svc.service.script(std::string(scoring::kProfilesPath) + "/ads", scoring::Reply{500, "x"});
  EXPECT_EQ(Store::fetchBody("ads", session, true, t0.adding(1)), FetchError::failed);
  EXPECT_EQ(Store::fetchBody("missing", session, true, t0.adding(1)), FetchError::failed) << "404";
  // Transport failures: the not-connected, timed-out, cannot-connect and connection-lost rows of
  // the error table are offline, every other one a failure.
  using namespace platform::url_error;
  const std::vector<std::pair<int, FetchError>> rows = {
      {kNotConnectedToInternet, FetchError::offline}, {kTimedOut, FetchError::offline},
      {kCannotConnectToHost, FetchError::offline},    {kNetworkConnectionLost, FetchError::offline},
      {kCannotFindHost, FetchError::failed},          {kSecureConnectionFailed, FetchError::failed},
      {kUnknown, FetchError::failed}};
  for (const auto& [code, expected] : rows) {
    // Answers without a network: no response, just the error with the given code. The code is a
    // member because a local class cannot use the loop's own variables.
    struct Failing : platform::HttpClient {
      int code;
      platform::HttpResult perform(const platform::HttpRequest&) const override {
        return {std::nullopt, platform::HttpError{code, "test"}};
      }
    } failing;
    failing.code = code;
    EXPECT_EQ(Store::fetchBody("ads", failing, true, t0.adding(1)), expected) << code;
  }
  EXPECT_EQ(onDisk("ads"), "ads.example");
  EXPECT_EQ(Store::meta(), meta);
}

TEST_F(ProfileStoreTest, GzipBodiesAreVerifiedAndStoredCompressedAndReadInflated) {
  const std::string text = "g1.example\ng2.example";
  const std::string packed = scoring::gzip(text);
  svc.service.setProfile("ads:gz", ProfileBody{.bytes = packed});
  // The signature is checked against the bytes as sent, so they are kept packed and inflated on
  // reading. Storing the text instead would leave a file that no longer matches its signature.
  ASSERT_EQ(Store::fetchBody("ads:gz", session, false, t0), std::nullopt);
  EXPECT_EQ(onDisk("ads:gz"), packed);
  EXPECT_EQ(Store::bodyText("ads:gz"), text);
  EXPECT_EQ(requests().back().target, std::string(scoring::kProfilesPath) + "/ads:gz");

  // Stored bytes that are corrupt gzip or not UTF-8 give no text.
  const auto dir = Store::directory(true);
  ASSERT_TRUE(dir);
  // Cuts off the eight bytes of checksum and length that end a gzip stream, and four bytes of
  // packed data before them.
  ASSERT_TRUE(dir->write(Store::fileName("ads:gz"), packed.substr(0, packed.size() - 12)));
  EXPECT_FALSE(Store::bodyText("ads:gz"));
  // Each text breaks UTF-8 in its own way: a byte that cannot occur, a sequence cut short, a
  // continuation byte without a start, "/" written in two bytes, and half of a surrogate pair.
  for (const char* bad : {"bad \xff utf8", "cut at the end \xc3", "long ascii run before a stray \x80 byte",
                          "overlong \xc0\xaf.example", "surrogate \xed\xa0\x80"}) {
    // Plain bytes under an id that ends in "gz": packing is recognised from the content and not
    // from the name, as the valid text below shows by coming back unchanged.
    ASSERT_TRUE(dir->write(Store::fileName("ads:gz"), bad));
    EXPECT_FALSE(Store::bodyText("ads:gz")) << bad;
  }
  // The literal is split because a hex escape takes in all hex digits that follow, and the "c" of
  // "cher" would become part of it.
  const std::string mixed = "b\xc3\xbc" "cher.example\n\xe4\xbe\x8b\xe3\x81\x88.jp\nplain.example";
  ASSERT_TRUE(dir->write(Store::fileName("ads:gz"), mixed));
  EXPECT_EQ(Store::bodyText("ads:gz"), mixed);
  EXPECT_FALSE(Store::bodyText("never"));
}

TEST_F(ProfileStoreTest, AnIdentifierIsOnePathSegmentThatKeepsColons) {
  const std::string base = "http://127.0.0.1:" + std::to_string(svc.service.port()) + "/sarnshield/v1/profiles/";
  struct Case {
    std::string id;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"ads", "ads"},
      {"country:de", "country:de"},
      {"ads:easy-list_2~x", "ads:easy-list_2~x"},
      {"a@b!$&'()*+,;=", "a@b!$&'()*+,;="},
      {"../../score", "..%2F..%2Fscore"},
      {"a/b", "a%2Fb"},
      {"100%", "100%25"},
      {"%2F", "%252F"},
      {"my list", "my%20list"},
      {"q?x#y", "q%3Fx%23y"},
      {"region:\u00dcber", "region:%C3%9Cber"},
      {"\u65e5\u672c", "%E6%97%A5%E6%9C%AC"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a.b", "a.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Store::bodyURL(c.id), base + c.segment);
  }
  // The request goes out as written: the service sees one segment under the profiles path.
  EXPECT_EQ(Store::fetchBody("../../score", session, true, t0), FetchError::failed);
  // The target is checked as the service received it: neither end has decoded the escapes or
  // folded the dots, so the id cannot climb out of the profiles path. The fetch fails because no
  // such profile is set.
  EXPECT_EQ(requests().back().target, "/sarnshield/v1/profiles/..%2F..%2Fscore");
  svc.service.setProfile("country:de", ProfileBody{.bytes = "de.example"});
  EXPECT_EQ(Store::fetchBody("country:de", session, true, t0), std::nullopt);
  EXPECT_EQ(requests().back().target, "/sarnshield/v1/profiles/country:de");
  EXPECT_EQ(onDisk("country:de"), "de.example");
}

TEST_F(ProfileStoreTest, BodyFileNamesKeepLettersAndDigitsOfEveryScript) {
  struct Case {
    const char* id;
    const char* file;
  };
  const Case cases[] = {
      {"country:de", "country_de.body"},
      {"geo", "geo.body"},
      {"under_score-dash", "under_score-dash.body"},
      {"../x y/\u00fc", "___x_y_\u00fc.body"},
      {"region:\u00dcber", "region_\u00dcber.body"},
      {"liste-\u00e4", "liste-\u00e4.body"},
      {"\u0441\u043f\u0438\u0441\u043e\u043a:\u0440\u0444", "\u0441\u043f\u0438\u0441\u043e\u043a_\u0440\u0444.body"},
      {"\u5e83\u544a\u30ea\u30b9\u30c8", "\u5e83\u544a\u30ea\u30b9\u30c8.body"},
      {"\u0661\u0662 digits", "\u0661\u0662_digits.body"},
      // "e" with a combining acute accent is one letter, kept whole; a mark with no letter is not.
      {"cafe\u0301:x", "cafe\u0301_x.body"},
      {"\u0301x", "_x.body"},
      // An emoji is no letter, and one made of several code points is still one character.
      {"ads:\U0001F600", "ads__.body"},
      {"fam\U0001F468\u200D\U0001F469\u200D\U0001F467ily", "fam_ily.body"},
      {"flag\U0001F1E9\U0001F1EA", "flag_.body"},
      {"tab\there\r\nnow", "tab_here_now.body"},
      {"\u00bd half", "__half.body"},
      // A prepended mark that would carry "/" into the name does not.
      {"x\u0d4e/y", "x_y.body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Store::fileName(c.id), c.file);
  }
  // Two ill-formed bytes in a row give two underscores; they are not joined into one.
  EXPECT_EQ(Store::fileName(std::string_view("bad\xff\xc3id", 7)), "bad__id.body") << "an ill-formed byte is one character";
}

TEST_F(ProfileStoreTest, ACustomListWhoseBodyCannotBeWrittenIsNotStored) {
  // A file where the profile directory belongs: no body can be written (whoever runs the test).
  { std::ofstream(brand.dir() / "guardian-profiles") << "in the way"; }
  // A list that was recorded without its body would be switched on with nothing to match, so the
  // failed write must leave neither the entry nor the enabled id behind.
  EXPECT_FALSE(Store::addCustom("Mine", {"a.example"}));
  EXPECT_TRUE(Store::custom().empty());
  EXPECT_TRUE(Store::enabled().empty());
}

TEST_F(ProfileStoreTest, SettingsCustomListsAndFiles) {
  // Given out of order and stored sorted.
  Store::setEnabled({"country:de", "b", "a", "country:fr"});
  EXPECT_EQ(brand.store()->stringArrayForKey(Store::enabledKey),
            (std::vector<std::string>{"a", "b", "country:de", "country:fr"}));
  // Countries come from the ids with the "country:" prefix, which is cut off and the rest put in
  // capitals: "country:de" gives DE. The ids "a" and "b" add nothing.
  EXPECT_EQ(Store::selectedCountries(), (std::set<std::string>{"DE", "FR"}));

  // The second entry is left out of the list for its id, the third for its kind; the geo map has
  // its own store and is not offered as a profile.
  Store::setCatalogue(GuardianProfileCatalogue{{{"ads", "Ads"}, {"geo", "Geo"}, {"space", "S", "space"}}, {}});
  const auto hosts = Store::parseCustom("one.example\ntwo.example\nthree.example");
  const auto added = Store::addCustom("Mine", hosts);
  ASSERT_TRUE(added);
  const auto& mine = *added;
  EXPECT_TRUE(std::regex_match(mine.id, std::regex("custom:[0-9a-f]{8}"))) << mine.id;
  EXPECT_EQ(mine.entries, 3);
  EXPECT_EQ(mine.kind, "domains");
  EXPECT_TRUE(Store::enabled().contains(mine.id));
  EXPECT_EQ(Store::bodyText(mine.id), "one.example\ntwo.example\nthree.example");
  // A custom list has no source to fetch it from, so it gets no tag and no fetch time.
  EXPECT_FALSE(Store::meta().contains(mine.id));
  std::vector<std::string> ids;
  for (const auto& p : Store::all()) ids.push_back(p.id);
  // Catalogue profiles come first, custom lists after them.
  EXPECT_EQ(ids, (std::vector<std::string>{"ads", mine.id}));
  EXPECT_EQ(Store::name(mine.id), "Mine");
  EXPECT_FALSE(Store::profile("geo"));

  // Shared modes whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat((brand.dir() / "guardian-profiles").c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type. The leading 2 is the
  // set-group-ID bit: on Linux, files created in the directory take its group, so other members of
  // that group can share them.
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  ASSERT_EQ(::stat((brand.dir() / "guardian-profiles" / Store::fileName(mine.id)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // Removal has to undo all that adding did: the entry, the enabled id and the body file.
  Store::removeCustom(mine.id);
  EXPECT_TRUE(Store::custom().empty());
  EXPECT_FALSE(Store::enabled().contains(mine.id));
  EXPECT_FALSE(Store::hasBody(mine.id));

  // Stored values that do not decode read as empty.
  auto bytes = [](std::string_view s) { return Object(plist::Bytes(s.begin(), s.end())); };
  // Entry "b" has no fetch time, and that makes the whole dictionary read as empty, the sound
  // entry "a" included. The effect is that bodies count as due again.
  brand.store()->setObject(bytes(R"({"a":{"etag":"x","fetchedAt":1},"b":{"etag":"y"}})"), Store::metaKey);
  EXPECT_TRUE(Store::meta().empty());
  // An id must be a text; a number does not decode, and the list is dropped as a whole.
  brand.store()->setObject(bytes("[{\"id\":1}]"), Store::customKey);
  EXPECT_TRUE(Store::custom().empty());
  brand.store()->setObject(bytes("not json"), Store::catalogueKey);
  EXPECT_FALSE(Store::catalogue());
}

// ---- the geo map ----

std::string geoMap(std::uint32_t day, int records) {
  ss::testing::GeoDoc g;
  g.day = day;
  for (int i = 0; i < records; ++i) g.v4.push_back({std::to_string(i + 1) + ".0.0.0", 8, "DE"});
  g.v6.push_back({"2001:db8::", 32, "FR"});
  return g.text();
}

TEST(GuardianGeoStoreHeader, ReadsTheHeaderOnly) {
  // Day 19800 is 18 March 2024; the two numbers after the date are the IPv4 and IPv6 record
  // counts.
  EXPECT_EQ(GuardianGeoStore::parseHeader(geoMap(19800, 3)), (GuardianGeoStore::Info{"2024-03-18", 3, 1}));
  ss::testing::GeoDoc empty;
  empty.day = 0;
  EXPECT_EQ(GuardianGeoStore::parseHeader(empty.text()), (GuardianGeoStore::Info{"1970-01-01", 0, 0}));
  ss::testing::GeoDoc v257;
  // The value is 257, whose low byte is 1, so a reader that looked at that byte alone would take
  // it for version 1.
  v257.version = 0x0101;
  EXPECT_FALSE(GuardianGeoStore::parseHeader(v257.text()));
  const std::string good = geoMap(19800, 1);
  // One byte short of the 32-byte header.
  EXPECT_FALSE(GuardianGeoStore::parseHeader(good.substr(0, 31)));
  EXPECT_FALSE(GuardianGeoStore::parseHeader("SSGEO2" + good.substr(6)));
  // The 32 bytes of the header are enough: the count of one is read from it although the record
  // itself has been cut off.
  EXPECT_EQ(GuardianGeoStore::parseHeader(good.substr(0, 32))->v4, 1) << "records are not checked here";
}

class GeoStoreTest : public ProfileStoreTest {
 protected:
  std::size_t geoRequests() const {
    std::size_t n = 0;
    // The path is compared in full, so requests for other profiles do not count.
    for (const auto& r : requests()) n += r.path == std::string(scoring::kProfilesPath) + "/geo";
    return n;
  }
  // The geo entry stands among the bundles, with its kind, an entry count of 0 and the version
  // that is compared with the stored tag.
  static GuardianProfileCatalogue catalogue(std::optional<std::string> version) {
    return GuardianProfileCatalogue{{{"ads", "Ads"}}, {{"geo", "Geo", "space", 0, std::move(version)}}};
  }
};

TEST_F(GeoStoreTest, RefreshesWhenMissingChangedOrOld) {
  const std::string mapA = geoMap(19800, 2);
  svc.service.setProfile("geo", ProfileBody{.bytes = scoring::gzip(mapA), .etag = "W/\"2024.1\""});
  // Even with no map on disk, a catalogue that does not offer one stops the refresh. Having no
  // catalogue at all does not, as the next call shows.
  EXPECT_FALSE(GuardianGeoStore::refreshIfDue(session, GuardianProfileCatalogue{{{"ads", "Ads"}}, {}}, t0));
  EXPECT_EQ(geoRequests(), 0u) << "a catalogue without a geo entry fetches nothing";
  EXPECT_FALSE(GuardianGeoStore::hasMap());

  ASSERT_TRUE(GuardianGeoStore::refreshIfDue(session, std::nullopt, t0)) << "no catalogue and no map";
  EXPECT_EQ(geoRequests(), 1u);
  ASSERT_TRUE(GuardianGeoStore::plainData());
  // The service sent the map packed; the installed copy is plain.
  EXPECT_EQ(GuardianGeoStore::plainData()->bytes(), mapA);
  EXPECT_EQ(GuardianGeoStore::info(), GuardianGeoStore::parseHeader(mapA));

  struct Case {
    const char* name;
    std::optional<std::string> version;
    double daysLater;
    bool fetched;
  };
  // Age and version are separate reasons to fetch. Exactly seven days is due, six is not unless
  // the catalogue names another version, and a catalogue without a version leaves the decision to
  // the age.
  const std::vector<Case> cases = {
      {"six days, the same version", "2024.1", 6, false},
      {"six days, no version", std::nullopt, 6, false},
      {"seven days", "2024.1", 7, true},
      {"a fetch time in the future", "2024.1", -3, false},
      {"six days, another version", "2024.2", 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the fetch time that a reply in an earlier row has renewed.
    Store::setMeta({{"geo", {"W/\"2024.1\"", t0}}});
    const auto before = geoRequests();
    // The same bytes again: nothing new is written.
    EXPECT_FALSE(GuardianGeoStore::refreshIfDue(session, catalogue(c.version), t0.adding(c.daysLater * 86400)));
    EXPECT_EQ(geoRequests() - before, c.fetched ? 1u : 0u);
  }

  // Trimming takes W, "/", quotes and spaces at either end, also from the tag's own text.
  Store::setMeta({{"geo", {" W/\"/2024.1W\" ", t0}}});
  const auto before = geoRequests();
  // The stored tag trims down to 2024.1, equal to the catalogue's version, and a day is within the
  // limit, so no request goes out.
  EXPECT_FALSE(GuardianGeoStore::refreshIfDue(session, catalogue("2024.1"), t0.adding(86400)));
  EXPECT_EQ(geoRequests(), before);

  // A new map is installed; a body that is no map is not.
  const auto stampA = GuardianGeoStore::stamp();
  const std::string mapB = geoMap(19900, 3);
  svc.service.setProfile("geo", ProfileBody{.bytes = mapB, .etag = "\"b\""});
  // No time has passed since the stored fetch; the version "b" against the stored 2024.1 is what
  // makes the map due. It arrives unpacked this time, which is accepted too.
  EXPECT_TRUE(GuardianGeoStore::refreshIfDue(session, catalogue("b"), t0));
  EXPECT_EQ(GuardianGeoStore::plainData()->bytes(), mapB);
  EXPECT_NE(GuardianGeoStore::stamp(), stampA);
  // This body is properly signed but has no map header, whereas the next one is a real map with a
  // signature over other bytes. Both leave map B in place.
  svc.service.setProfile("geo", ProfileBody{.bytes = "not a map", .etag = "\"c\""});
  EXPECT_FALSE(GuardianGeoStore::refreshIfDue(session, catalogue("c"), t0));
  svc.service.setProfile("geo", ProfileBody{.bytes = scoring::gzip(mapA), .etag = "\"d\"", .signedBytes = "x"});
  EXPECT_FALSE(GuardianGeoStore::refreshIfDue(session, catalogue("d"), t0));
  EXPECT_EQ(GuardianGeoStore::plainData()->bytes(), mapB);

  // Removes the fetched body and its metadata along with the map. A tag left behind could bring a
  // 304 when there is no map for it to confirm.
  GuardianGeoStore::remove();
  EXPECT_FALSE(GuardianGeoStore::hasMap());
  EXPECT_FALSE(GuardianGeoStore::plainData());
  EXPECT_FALSE(GuardianGeoStore::stamp());
  EXPECT_FALSE(GuardianGeoStore::info());
  EXPECT_FALSE(Store::hasBody("geo"));
  EXPECT_FALSE(Store::meta().contains("geo"));
}

TEST_F(GeoStoreTest, TheStampSeesASameSizeRewriteAndEmptyOrLinkedFilesAreNoMap) {
  const auto dir = Store::directory(true);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->write(GuardianGeoStore::fileName, geoMap(19800, 2)));
  const auto first = GuardianGeoStore::stamp();
  // Only the day in the header differs, so the length is the same and the stamp has to tell the
  // files apart by more than size.
  ASSERT_TRUE(dir->write(GuardianGeoStore::fileName, geoMap(19801, 2)));
  ASSERT_TRUE(first);
  EXPECT_NE(GuardianGeoStore::stamp(), first);
  // The stamp opens with the file's size in bytes, followed by "|".
  EXPECT_EQ(first->substr(0, first->find('|')), std::to_string(geoMap(19800, 2).size()));

  ASSERT_TRUE(dir->write(GuardianGeoStore::fileName, ""));
  EXPECT_FALSE(GuardianGeoStore::plainData());
  // The name must be free first, because symlinkat fails when it is taken. An empty result from
  // remove means success.
  ASSERT_EQ(dir->remove(GuardianGeoStore::fileName), "");
  ASSERT_TRUE(dir->write("elsewhere", geoMap(19800, 2)));
  // The link points to a complete, valid map in the same directory, so the refusal comes from the
  // link and not from the content.
  ASSERT_EQ(::symlinkat("elsewhere", dir->descriptor(), std::string(GuardianGeoStore::fileName).c_str()), 0);
  EXPECT_FALSE(GuardianGeoStore::plainData());
  EXPECT_FALSE(GuardianGeoStore::info());
}

// Uses its own brand, set up without a shared directory, in place of the fixture's. Reading must
// then give empty answers, and asking for the directory gives nothing, even with true passed.
TEST(ProfileStoreWithoutSharedDirectory, ReadsEmpty) {
  test::InstalledBrand brand("tabs", false);
  EXPECT_TRUE(Store::all().empty());
  EXPECT_FALSE(Store::hasBody("ads"));
  EXPECT_FALSE(Store::directory(true));
}

}  // namespace
}  // namespace sarn::kit
