// The countries and regions page's model (search, order, chips, row states under English and
// German) and the custom list page's model: which addresses can be imported, imports from a
// cpp-httplib server on loopback (statuses, redirects, a cut body, a stall), the count line per
// text revision, and saving, also where no body can be written.
#include "profiles_test_support.hpp"

#include <sarnvpn/guardian/guardian_places.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <platform/testing/web_server.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <deque>
#include <thread>

namespace sarn::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Keeps the order it is given, so comparing the result checks sorting as well as content.
std::vector<std::string> names(const GuardianPlacesModel& m, const std::vector<GuardianProfile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(m.displayName(p));
  return out;
}

class PlacesTest : public ProfilesTest {
 protected:
  // The catalogue is deliberately unsorted and mixed. "Ivory Coast" is displayed as "Côte
  // d’Ivoire", which shows that names come from the locale data, while the made-up code "qq" has
  // only its catalogue name to fall back on. "malware" is neither a country nor a region and must
  // not turn up in either list.
  void SetUp() override {
    ProfilesTest::SetUp();
    Store::setCatalogue(kit::GuardianProfileCatalogue{
        {profile("country:se", "Sweden"), profile("country:de", "Germany"), profile("country:qq", "Atlantis"),
         profile("country:ci", "Ivory Coast"), profile("country:at", "Austria"),
         profile("region:eu", "European Union", "ranges", 12345), profile("malware", "Malware")},
        {}});
  }
  // The model is handed a pointer to the texts, so the tests declare their Localizer before the
  // model and it outlives it.
  std::shared_ptr<GuardianProfilesModel> profiles(const kit::Localizer* texts) {
    return std::make_shared<GuardianProfilesModel>(nullptr, services(texts));
  }
};

// A query matches a country if it is part of the displayed name or equals the whole code, ignoring
// case. "de" finds Germany by its code and Sweden by the letters inside its name; "d" finds Sweden
// but not Germany, because part of a code does not count.
TEST_F(PlacesTest, SearchMatchesNamesAsSubstringsAndCodesWhole) {
  const auto en = englishTexts();
  GuardianPlacesModel model(profiles(&en), [] { return std::string("Regional data: test"); });
  ASSERT_EQ(names(model, model.filteredCountries()),
            (std::vector<std::string>{"Atlantis", "Austria", "C\u00F4te d\u2019Ivoire", "Germany", "Sweden"}));
  struct Case {
    std::string query;
    std::vector<std::string> rows;
    // Regions show only while the raw query is empty. A query of blanks is trimmed for matching
    // and so lists every country, yet it already hides the regions.
    bool regions;
  };
  // Spaces and tabs are trimmed but a newline is not, so "\nde" finds nothing. Case folding
  // reaches beyond ASCII, as "CÔTE" shows, but accents count, so "cote" finds nothing. "eu" is the
  // code of a region, which this list does not search.
  const std::vector<Case> cases = {
      {"", {"Atlantis", "Austria", "C\u00F4te d\u2019Ivoire", "Germany", "Sweden"}, true},
      {" \t ", {"Atlantis", "Austria", "C\u00F4te d\u2019Ivoire", "Germany", "Sweden"}, false},
      {"de", {"Germany", "Sweden"}, false},
      {"DE", {"Germany", "Sweden"}, false},
      {"  de\t", {"Germany", "Sweden"}, false},
      {"d", {"C\u00F4te d\u2019Ivoire", "Sweden"}, false},
      {"cote", {}, false},
      {"C\u00D4TE", {"C\u00F4te d\u2019Ivoire"}, false},
      {"atl", {"Atlantis"}, false},
      {"qq", {"Atlantis"}, false},
      {"\nde", {}, false},
      {"eu", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query \"" + c.query + "\"");
    // One model serves all the cases, so each query must fully replace the effect of the one
    // before.
    model.setQuery(c.query);
    EXPECT_EQ(names(model, model.filteredCountries()), c.rows);
    EXPECT_EQ(model.showsRegions(), c.regions);
  }
  EXPECT_EQ(model.geoLine(), "Regional data: test");
}

TEST_F(PlacesTest, GermanNamesOrderAndMatch) {
  platform::testing::TempDir strings{"sarn-strings"};
  // An empty table is enough to make German available: country names come out in German, while
  // texts without an entry stay English.
  std::ofstream(strings.path() / "de.json") << "{}";
  const kit::Localizer de(strings.path(), {"de_DE"});
  GuardianPlacesModel model(profiles(&de), {});
  // "Österreich" sorts after "Schweden", not next to the names in O.
  EXPECT_EQ(names(model, model.filteredCountries()),
            (std::vector<std::string>{"Atlantis", "Côte d’Ivoire", "Deutschland", "Schweden", "\u00D6sterreich"}));
  // "de" starts "Deutschland" and also stands inside "Schweden", so the search works on the German
  // names.
  model.setQuery("de");
  EXPECT_EQ(names(model, model.filteredCountries()), (std::vector<std::string>{"Deutschland", "Schweden"}));
  model.setQuery("\u00F6ster");
  EXPECT_EQ(names(model, model.filteredCountries()), (std::vector<std::string>{"\u00D6sterreich"}));
  model.setQuery("oster");
  EXPECT_TRUE(model.filteredCountries().empty()) << "no folding of accents";
  // The digits are grouped by the LocaleFormats argument and the words come from the Localizer.
  // The German table has no entry, so only the number changes.
  EXPECT_EQ(guardianRangesText(12345, de, kit::LocaleFormats("de_DE")), "12.345 address ranges");
  EXPECT_EQ(guardianRangesText(12345, englishTexts(), kit::LocaleFormats("en_US")), "12,345 address ranges");
}

// The places page keeps no selection of its own: it shows what the shared profiles model holds, so
// every change below goes through that model.
TEST_F(PlacesTest, ChipsAndRowStatesFollowTheProfilesModel) {
  const auto en = englishTexts();
  tunnel->up = false;
  auto shared = profiles(&en);
  GuardianPlacesModel model(shared, {});
  int notices = 0;
  auto sub = model.changed().connect([&] { ++notices; });
  EXPECT_TRUE(model.chips().empty());

  putGeoMap();  // places switch without a download
  // Each change is followed by a drain, because its result arrives through the main queue and the
  // next step relies on it.
  model.toggleCountry("country:se");
  main.drain();
  model.setRegion("region:eu", true);
  main.drain();
  model.toggleCountry("country:at");
  main.drain();
  EXPECT_EQ(names(model, model.chips()), (std::vector<std::string>{"European Union", "Austria", "Sweden"}))
      << "regions first, then countries by name";
  EXPECT_EQ(model.rowState("country:se"), GuardianPlacesModel::RowState::selected);
  EXPECT_EQ(model.rowState("country:de"), GuardianPlacesModel::RowState::none);
  // Only the fact of a notice matters here; how many a change sends is left open.
  EXPECT_GT(notices, 0);

  // A second toggle switches the country off again, and removeChip must do the same for a region
  // as for a country.
  model.toggleCountry("country:se");
  main.drain();
  model.removeChip("region:eu");
  main.drain();
  model.removeChip("country:at");
  main.drain();
  EXPECT_TRUE(model.chips().empty());

  // A message about any profile shows on the page.
  std::filesystem::remove(dir.path() / "guardian-profiles" / "geo.plain");
  // The map file is gone and the tunnel is down, so the country cannot be switched on. The page
  // shows the request to connect and the row goes back to none.
  model.toggleCountry("country:de");
  main.drain();
  EXPECT_EQ(model.message(), std::string(text::connect));
  EXPECT_EQ(model.rowState("country:de"), GuardianPlacesModel::RowState::none);

  // Replacing the catalogue is not enough by itself: the shared model picks it up on refresh, and
  // the places model then follows.
  Store::setCatalogue(kit::GuardianProfileCatalogue{{profile("country:de", "Germany")}, {}});
  shared->refresh();
  main.drain();
  EXPECT_FALSE(model.showsRegions()) << "no region profiles, no Regions section";
}

// ---- custom list ----

class CustomListTest : public ProfilesTest {
 protected:
  // Work meant for the pool is only collected here and runs when settle() is called, so a test can
  // look at the state in between. The services point at members of the fixture, so they must not
  // outlive it.
  CustomListServices listServices() {
    return {.queue = [this](std::function<void()> f) { queued.push_back(std::move(f)); },
            .main = &main,
            .texts = &texts,
            .formats = &us,
            .onSaved = [this] { ++saved; },
            .importLimit = 15s};
  }
  // Runs what was queued for the blocking pool, then the main queue.
  void settle() {
    // Each job is taken off the queue before it runs, so a job may safely queue another one, which
    // the same loop then picks up. Jobs run on the calling thread, so an import has finished, or
    // failed, before the main queue delivers its result.
    while (!queued.empty()) {
      auto f = std::move(queued.front());
      queued.pop_front();
      f();
    }
    main.drain();
  }

  kit::Localizer texts = englishTexts();
  kit::LocaleFormats us{"en_US"};
  // Kept open to the tests, which check whether anything was queued and also swap the order of
  // jobs.
  std::deque<std::function<void()>> queued;
  int saved = 0;
};

TEST_F(CustomListTest, OnlyHttpAddressesWithAHostCanBeImported) {
  GuardianCustomListModel model(listServices());
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://example.com/hosts.txt", true},  {"http://example.com", true},
      {"ftp://example.com/hosts", false},       {"HTTP://example.com", false},
      {"http://", false},                        {"javascript:alert(1)", false},
      {"", false},                               {"   ", false},
      {"example.com/hosts.txt", false},          {std::string(10000, 'h'), false},
      {" https://example.com", false},
  };
  for (const auto& c : cases) {
    // Cut short because one of the addresses is 10,000 characters long.
    SCOPED_TRACE(c.url.substr(0, 40));
    model.setUrl(c.url);
    EXPECT_EQ(model.canImport(), c.ok);
  }
  model.setUrl("javascript:alert(1)");
  // Called although canImport() is false: the method has to check the address itself and must not
  // rely on a disabled button.
  model.importFromLink();
  EXPECT_FALSE(model.importing());
  EXPECT_TRUE(queued.empty()) << "an unreadable address starts nothing";
}

// Short texts are parsed inside setText(), long ones through the queue. Until the parse of the
// current text is back, parsed() is false, the count stays at the last finished result and saving
// is held off.
TEST_F(CustomListTest, TheCountLineFollowsEachRevisionOfTheText) {
  GuardianCustomListModel model(listServices());
  EXPECT_EQ(model.countLine(), "0 domains. Hosts files and one domain per line both work; up to 20,000 are kept.");
  EXPECT_FALSE(model.canSave());
  struct Case {
    const char* name;
    std::string text;
    // Distinct hosts, not lines: the first case names ads.example twice and counts 1.
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"hosts file, one host twice", "0.0.0.0 ads.example\n127.0.0.1 ads.example\n", 1},
      {"comments and blank lines", "# list\n\nads.example # inline\n\n  \ntrack.example\n", 2},
      {"CRLF and U+2028", "a.example\r\nb.example\u2028c.example", 3},
      {"only junk", "#\n\n   \n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.setText(c.text);
    EXPECT_TRUE(model.parsed()) << "a short text is parsed at once";
    EXPECT_EQ(model.hostCount(), c.count);
    EXPECT_EQ(model.canSave(), c.count > 0);
  }

  std::string many;
  // 20,500 distinct names are 500 more than are kept, and the text of almost 300,000 bytes is long
  // enough to go through the queue.
  for (int i = 0; i < 20500; ++i) many += "h" + std::to_string(i) + ".example\n";
  model.setText(many);
  EXPECT_FALSE(queued.empty()) << "a long text is parsed off the main thread";
  EXPECT_FALSE(model.parsed());
  EXPECT_FALSE(model.canSave()) << "Save waits for the parse of the current text";
  // The 0 is left over from the "only junk" case above, the last text whose parse was finished.
  EXPECT_EQ(model.hostCount(), 0u) << "the newest finished parse";
  settle();
  EXPECT_EQ(model.hostCount(), 20000u) << "the first 20000 distinct";

  // Two long revisions: the count shows the newer one even when the older finishes last.
  const std::string older = many + "older.example\n";
  // Half of the bytes ends in the middle of a line: 10,620 complete names and the fragment
  // "h1062". The expected count is therefore taken from parseCustom() and not written out.
  const std::string newer = many.substr(0, many.size() / 2);
  model.setText(older);
  model.setText(newer);
  ASSERT_EQ(queued.size(), 2u);
  // Now the newer text is parsed first and the older one last. The late result must be dropped
  // instead of overwriting the count.
  std::swap(queued[0], queued[1]);
  settle();
  EXPECT_TRUE(model.parsed());
  EXPECT_EQ(model.hostCount(), Store::parseCustom(newer).size());
  EXPECT_LT(model.hostCount(), 20000u);
  EXPECT_EQ(model.countLine(), us.integer(static_cast<std::int64_t>(model.hostCount())) +
                                  " domains. Hosts files and one domain per line both work; up to 20,000 are kept.");
}

TEST_F(CustomListTest, SavingStoresTheListOnAndReportsIt) {
  auto shared = std::make_shared<GuardianProfilesModel>(nullptr, services());
  auto s = listServices();
  // Replaces the fixture's callback so that the profiles model hears of the new list as well; the
  // check on shared->enabled() below depends on it.
  s.onSaved = [&] {
    ++saved;
    shared->customListAdded();
  };
  {
    // No profile directory can be made: nothing stored, the page keeps its text.
    std::ofstream(dir.path() / "guardian-profiles") << "in the way";
    // A plain file has the name the profile directory needs, so the body cannot be written. save()
    // must then return false without calling onSaved, registering a list or enabling anything.
    GuardianCustomListModel model(s);
    model.setText("a.example\nb.example");
    EXPECT_FALSE(model.save());
    EXPECT_EQ(saved, 0);
    EXPECT_TRUE(Store::custom().empty());
    EXPECT_TRUE(Store::enabled().empty());
    EXPECT_EQ(model.text(), "a.example\nb.example");
    // Clears the way so that the saves below can create the directory.
    std::filesystem::remove(dir.path() / "guardian-profiles");
  }
  struct Case {
    std::string name;
    std::string stored;
  };
  // Names are trimmed, and one that is blank after that is stored as "Custom list".
  for (const auto& c : {Case{" \t ", "Custom list"}, Case{"  Work\t", "Work"}}) {
    SCOPED_TRACE(c.stored);
    // Forgets the messages of the previous round, so the count of 1 below means one sync for each
    // save.
    tunnel->messages.clear();
    GuardianCustomListModel model(s);
    model.setName(c.name);
    model.setText("0.0.0.0 a.example\nb.example");
    ASSERT_TRUE(model.save());
    const auto lists = Store::custom();
    ASSERT_FALSE(lists.empty());
    // The list from the first round is still stored in the second, so the newest is looked up at
    // the back.
    EXPECT_EQ(lists.back().name, c.stored);
    EXPECT_EQ(lists.back().entries, 2);
    EXPECT_TRUE(Store::enabled().contains(lists.back().id));
    EXPECT_TRUE(shared->enabled().contains(lists.back().id)) << "on in the profiles page";
    // The body holds the parsed hosts, one per line, without the address column and without a
    // final newline.
    EXPECT_EQ(Store::bodyText(lists.back().id), "a.example\nb.example");
    EXPECT_EQ(tunnel->count("guardian-profiles-sync"), 1u);
  }
  EXPECT_EQ(saved, 2);
  GuardianCustomListModel empty(s);
  EXPECT_FALSE(empty.save()) << "never saved empty";
  EXPECT_EQ(saved, 2);
}

// A server of its own: the import's replies, a body that keeps coming, and one that stalls.
class ImportServer {
 public:
  // Handlers run on the server's threads while the test thread sits in settle(), which is why the
  // flags they share are atomic.
  ImportServer() {
    auto& r = web.routes();
    r.Get("/hosts", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0.0.0.0 ads.example\ntrack.example\n", "text/plain");
    });
    // A success status, but not 200, so the import must fail.
    r.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // The body would be a valid list; only the status makes this import fail.
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("a.example", "text/plain");
    });
    r.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hosts"); });
    // Redirects to itself for ever, so the import can end only because the client stops following.
    r.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    r.Get("/ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/hosts"); });
    // The single byte FC stands for ü in Latin-1 but is not valid UTF-8.
    r.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("m\xFCnchen.example\n", "text/plain");
    });
    // 9,000,000 bytes of ASCII lines, sent in pieces. Past 8,500,000 bytes it waits until the test
    // has its import back, then records whether the rest could still be sent.
    r.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kBig, "text/plain", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // Waits at most 1000 times 10 ms, about ten seconds a call, so a test that never sets the
        // flag does not hang the server for good.
        if (offset >= 8'500'000)
          for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(10ms);
        // Pieces are 65,536 bytes at most; the 138th and last one has the remaining 21,568.
        const std::string piece = line(offset, std::min<std::size_t>(64 * 1024, kBig - offset));
        if (!sink.write(piece.data(), piece.size())) {
          bigCutOff = true;
          return false;
        }
        if (offset + piece.size() == kBig) bigSentWhole = true;
        return true;
      });
    });
    // 7,999,999 ASCII bytes, then a two-byte character across the cut.
    r.Get("/split", [](const httplib::Request&, httplib::Response& res) {
      // The body has 8,000,001 bytes. Cut after 8,000,000 it ends in a lone C3, half a character,
      // which is not valid UTF-8.
      res.set_content(std::string(7'999'999, 'a') + "\xC3\xA9", "text/plain");
    });
    // Headers, one byte, then nothing until the client leaves.
    r.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        // One byte is sent at once, so the client already has a status and part of the body when
        // the silence begins. Only a time limit can end such an import.
        if (offset == 0) return sink.write("a", 1);
        while (!stopping) std::this_thread::sleep_for(10ms);
        return false;
      });
    });
    web.start();
  }
  // The flags come first: a handler may still be waiting on one of them, and the server should not
  // be stopped while such a loop has no way out.
  ~ImportServer() {
    stopping = true;
    released = true;
    web.stop();
  }
  std::string url(const char* path) const { return web.base() + path; }
  // Lines of "x.example\n" cut to `n` bytes from `offset` of the endless text.
  static std::string line(std::size_t offset, std::size_t n) {
    // The unit is 18 bytes long, and taking the position modulo 18 lets pieces of any size join
    // without a seam. The second piece starts at 65,536, which is 16 into a line, at the last "e"
    // of "x.example".
    static const std::string unit = "0.0.0.0 x.example\n";
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out += unit[(offset + i) % unit.size()];
    return out;
  }

  static constexpr std::size_t kBig = 9'000'000;
  std::atomic<bool> released{false};
  std::atomic<bool> bigCutOff{false};
  std::atomic<bool> bigSentWhole{false};
  std::atomic<bool> stopping{false};
  // Declared last and so destroyed first, while the flags its handlers use still exist.
  platform::testing::TestWebServer<httplib::Server> web;
};

// The import job runs inside settle() and talks to a real server on loopback, so redirects and
// status codes take the same path as in use.
TEST_F(CustomListTest, ImportsTakeOnlyAWholeUtf8TwoHundred) {
  ImportServer server;
  GuardianCustomListModel model(listServices());
  struct Case {
    const char* path;
    bool ok;
  };
  // All failures come before the one success, so "kept.example" must survive every one of them.
  // "/moved" then replaces the text with what its redirect leads to.
  const std::vector<Case> cases = {
      {"/empty", false}, {"/missing", false}, {"/loop", false},
      {"/ftp", false},   {"/latin1", false},  {"/split", false},
      {"/moved", true},
  };
  model.setText("kept.example");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    model.setUrl(server.url(c.path));
    ASSERT_TRUE(model.canImport());
    model.importFromLink();
    EXPECT_TRUE(model.importing());
    EXPECT_FALSE(model.canImport()) << "one import at a time";
    // From the second case on, the failure of the case before is still set when the import starts.
    EXPECT_FALSE(model.importFailed()) << "a new import clears the old error at once";
    settle();
    EXPECT_FALSE(model.importing());
    EXPECT_EQ(model.importFailed(), !c.ok);
    if (!c.ok) {
      EXPECT_EQ(model.text(), "kept.example");
    }
  }
  EXPECT_EQ(model.text(), "0.0.0.0 ads.example\ntrack.example\n");
  EXPECT_EQ(model.name(), "127.0.0.1") << "an empty name takes the host";
  EXPECT_EQ(model.hostCount(), 2u);

  // The field already holds the host from the import above; a name set by hand must win over that
  // automatic one.
  model.setName("Mine");
  model.setUrl(server.url("/hosts"));
  model.importFromLink();
  settle();
  EXPECT_EQ(model.name(), "Mine") << "a typed name stays";
}

TEST_F(CustomListTest, AHugeReplyIsCutAndAStallTimesOut) {
  ImportServer server;
  auto s = listServices();
  s.importLimit = 400ms;  // the stall's limit, injected short
  GuardianCustomListModel model(s);
  model.setUrl(server.url("/big"));
  // The large body needs the normal limit of 15 seconds, since 400 ms might run out before enough
  // of it has arrived.
  auto full = listServices();
  GuardianCustomListModel big(full);
  big.setUrl(server.url("/big"));
  big.importFromLink();
  // This returns while the server still holds back the bytes past 8,500,000, so the import must
  // have stopped reading by itself at its limit. Reaching that limit is no failure: the text
  // received so far is kept.
  settle();
  ASSERT_FALSE(big.importFailed());
  EXPECT_EQ(big.text().size(), GuardianCustomListModel::kImportBytes);
  // Comparing the content as well as the size shows that nothing was lost or repeated between the
  // pieces.
  EXPECT_EQ(big.text(), ImportServer::line(0, GuardianCustomListModel::kImportBytes));
  server.released = true;  // the import is back: its connection is closed
  // The server notices the closed connection only on a later write, on its own thread. The loop
  // gives it about five seconds and ends as soon as either outcome is recorded.
  for (int i = 0; i < 500 && !server.bigCutOff && !server.bigSentWhole; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.bigCutOff) << "the server saw the connection closed before it finished";
  EXPECT_FALSE(server.bigSentWhole);

  ImportServer stalling;
  model.setText("kept.example");
  model.setUrl(stalling.url("/stall"));
  model.importFromLink();
  // Blocks the test thread until the limit of 400 ms ends the import; the single byte received
  // must not replace the text.
  settle();
  EXPECT_TRUE(model.importFailed());
  EXPECT_EQ(model.text(), "kept.example");
}

}  // namespace
}  // namespace sarn::app
