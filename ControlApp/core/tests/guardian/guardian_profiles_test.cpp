// Protection profiles against the local scoring service on loopback, which signs its bodies with a
// key of this test: the source's switch paths and refresh, the model's lists, order, busy set and
// messages, deleting custom lists, and switches flipped at once from two threads and two processes.
// The settings store, the body files and the geo map are real files in a temporary shared directory.
#include "profiles_test_support.hpp"

#include <SarnVPNKit/locale_formats.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace sarn::app {
namespace {

using namespace testing;

// The rows run in order over one store, so each starts from what the rows above it left. The
// failed "country:de" row must leave neither a switch nor a body behind, or the next row would not
// need its one download, and "malware", switched on in the sixth row, is what the last row
// switches off.
TEST_F(ProfilesTest, SwitchPathsDownloadOnlyWhatIsMissing) {
  offer("malware");
  offer("country:de");
  // The signature is made over other bytes than those served, so the download itself succeeds and
  // only the check of the signature can fail. That is why its row expects one request and still
  // ends switched off.
  offer("forged", {.bytes = "x.example\n", .signedBytes = "y.example\n"});
  Store::directory(true);
  // Written straight to the store and never offered by the service: if the source asked for it
  // anyway, the row would end like "unknown" instead of switching on with no request.
  ASSERT_TRUE(Store::directory(true)->write(Store::fileName("present"), "p.example"));

  struct Case {
    const char* name;
    std::string id;
    bool on;
    bool tunnelUp;
    bool geoMap;
    // The message the switch is expected to finish with; nullopt means it finished without one. In
    // the table a row with a message has no sync, and a row without one has exactly one.
    std::optional<std::string_view> text;
    bool storedOn;
    std::size_t downloads;
    // Counted by the "guardian-flows" message. It is expected just where a body has to be fetched,
    // so custom lists, mapped countries, present bodies and switching off work without asking
    // whether the tunnel answers.
    bool asksReachable;
    bool syncs;
  };
  const std::vector<Case> cases = {
      {"country with the geo map", "country:fr", true, true, true, std::nullopt, true, 0, false, true},
      {"country without map, tunnel down", "country:de", true, false, false, text::connect, false, 0, true, false},
      {"country without map, tunnel up", "country:de", true, true, false, std::nullopt, true, 1, true, true},
      {"custom list", "custom:0a1b2c3d", true, false, false, std::nullopt, true, 0, false, true},
      {"body already present", "present", true, true, false, std::nullopt, true, 0, false, true},
      {"downloadable list", "malware", true, true, false, std::nullopt, true, 1, true, true},
      {"bad signature", "forged", true, true, false, text::badSignature, false, 1, true, false},
      {"not offered (404)", "unknown", true, true, false, text::failed, false, 1, true, false},
      {"switch off", "malware", false, false, false, std::nullopt, false, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel->up = c.tunnelUp;
    // The counts at the end of the loop are per switch, so the messages of the row before must go
    // first.
    tunnel->messages.clear();
    // The map must be put or removed for each row because the directory is shared: the file made
    // for "country:fr" would otherwise let both "country:de" rows succeed without any download.
    if (c.geoMap) putGeoMap();
    else std::filesystem::remove(dir.path() / "guardian-profiles" / "geo.plain");
    // The service keeps counting over the whole test, and "malware" and "country:de" each appear
    // in two rows, so the downloads of one row are a difference and not a total.
    const auto before = bodyRequests(c.id);
    EXPECT_EQ(flip(c.id, c.on), c.text ? std::optional<std::string>(*c.text) : std::nullopt);
    EXPECT_EQ(Store::enabled().contains(c.id), c.storedOn);
    EXPECT_EQ(bodyRequests(c.id) - before, c.downloads);
    EXPECT_EQ(tunnel->count("guardian-flows"), c.asksReachable ? 1u : 0u);
    EXPECT_EQ(tunnel->count("guardian-profiles-sync"), c.syncs ? 1u : 0u);
  }
  EXPECT_FALSE(Store::hasBody("forged")) << "a forged body is never kept";
}

// The tunnel reports a list that is too large by writing into the settings while it handles the
// sync, so the source can only learn of it after the switch is stored. These rows settle which of
// those values become a message: text starting with the limit error, under this id, after
// switching on.
TEST_F(ProfilesTest, LimitErrorsAreReportedOnlyForThisListAfterASwitchOn) {
  struct Case {
    const char* name;
    std::function<void(kit::SharedDefaults&)> tunnelWrites;
    bool on;
    std::optional<std::string_view> text;
  };
  // The dictionary is captured by copy, since the returned function runs later, from the sync
  // hook, when the argument is gone.
  auto errors = [](kit::Object::Dictionary d) {
    return [d](kit::SharedDefaults& s) { s.setObject(kit::Object(d), Store::errorsKey); };
  };
  // In the row with a value that is not text, this list's own entry is a proper limit error and
  // still gives no message: one integer under another id makes the whole dictionary unreadable,
  // not just that entry.
  const std::vector<Case> cases = {
      {"limit for this list", errors({{"custom:00000001", kit::Object(std::string("err:limit 250000"))}}), true, text::limit},
      {"limit, switched off", errors({{"custom:00000001", kit::Object(std::string("err:limit"))}}), false, std::nullopt},
      {"another error", errors({{"custom:00000001", kit::Object(std::string("err:parse"))}}), true, std::nullopt},
      {"limit for another list", errors({{"other", kit::Object(std::string("err:limit"))}}), true, std::nullopt},
      {"a value that is not text", errors({{"custom:00000001", kit::Object(std::string("err:limit"))},
                                           {"other", kit::Object(std::int64_t{3})}}), true, std::nullopt},
      {"not a dictionary", [](kit::SharedDefaults& s) { s.setObject(kit::Object(std::string("err:limit")), Store::errorsKey); },
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each switch, so a dictionary from the row before cannot decide this one. The
    // new value appears only when the sync reaches the tunnel.
    runtime->defaults()->removeObjectForKey(Store::errorsKey);
    // The hook refers to this row's case and is set anew on each pass.
    tunnel->onSync = [&] { c.tunnelWrites(*runtime->defaults()); };
    EXPECT_EQ(flip("custom:00000001", c.on), c.text ? std::optional<std::string>(*c.text) : std::nullopt);
    // Unlike a failed download, a limit error does not undo the switch: the first row ends with a
    // message and the list still on.
    EXPECT_EQ(Store::enabled().contains("custom:00000001"), c.on) << "the list stays as switched";
  }
}

TEST_F(ProfilesTest, RefreshDownloadsStaleListsAndSyncsOnlyOnChange) {
  offer("malware");
  // One id of each sort: "malware" has no body yet, the custom list is never fetched, and the
  // country is served by the geo map put in place next.
  Store::setEnabled({"malware", "custom:00000001", "country:de"});
  putGeoMap();
  LiveGuardianProfileSource source(services());
  // The callback must arrive after a single drain in each phase, also when the refresh had nothing
  // to do or the tunnel was down.
  auto refresh = [&] {
    bool done = false;
    source.refreshEnabledLists([&] { done = true; });
    main.drain();
    EXPECT_TRUE(done);
  };

  tunnel->up = false;
  // All requests are counted here and not just those for bodies, so a fetch of the catalogue with
  // the tunnel down would be noticed too.
  const auto before = svc.service.requests().size();
  refresh();
  EXPECT_EQ(svc.service.requests().size(), before) << "tunnel down: nothing asked";
  EXPECT_EQ(tunnel->count("guardian-profiles-sync"), 0u);

  tunnel->up = true;
  const auto malware = bodyRequests("malware");
  const auto others = bodyRequests("custom:00000001") + bodyRequests("country:de");
  refresh();
  EXPECT_EQ(bodyRequests("malware"), malware + 1);
  EXPECT_EQ(bodyRequests("custom:00000001") + bodyRequests("country:de"), others) << "custom and mapped places skipped";
  EXPECT_TRUE(Store::hasBody("malware"));
  EXPECT_EQ(tunnel->count("guardian-profiles-sync"), 1u) << "a new body";

  refresh();  // the body is fresh, the catalogue has no geo entry
  EXPECT_EQ(bodyRequests("malware"), malware + 1);
  EXPECT_EQ(tunnel->count("guardian-profiles-sync"), 1u) << "nothing new, no sync";

  // Stale, but the service confirms the stored body by its tag: still nothing new.
  offer("malware", {.bytes = "a.example\n", .etag = "\"v1\""});
  auto meta = Store::meta();
  // Two days back, 172800 seconds, is old enough to be asked about again. The tag equals the one
  // now offered, which lets the service answer that nothing changed; the request still counts, so
  // the total rises to malware + 2 while the syncs stay at one.
  meta["malware"] = {"\"v1\"", platform::Date::now().adding(-2 * 86400)};
  Store::setMeta(meta);
  refresh();
  EXPECT_EQ(bodyRequests("malware"), malware + 2);
  EXPECT_EQ(tunnel->count("guardian-profiles-sync"), 1u) << "a 304 is not news";
}

// The groups go by the exact start of the id, colon included. "ads:social" is an ad list, while
// "adsx" has no colon and "ADS" has other letters, so both stay ordinary lists; the bare "ads" is
// neither and is held on its own.
TEST_F(ProfilesTest, ModelSortsTheCatalogueIntoItsGroups) {
  const auto texts = englishTexts();
  Store::setCatalogue(kit::GuardianProfileCatalogue{
      {profile("ads", "Ads"), profile("ads", "Second ads"), profile("ads:social", "Social"),
       profile("country:de", "Deutschland"), profile("region:eu", "Europe"), profile("malware", "Malware"),
       profile("adsx", "No colon"), profile("ADS", "Upper"), profile("void", "Void", "space"), profile("geo", "Geo")},
      {}});
  GuardianProfilesModel model(std::make_shared<LiveGuardianProfileSource>(services(&texts)), services(&texts));
  // Keeps the order of its input, so the comparisons below check the order within a group as well
  // as its members.
  auto ids = [](const std::vector<GuardianProfile>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids(model.lists()), (std::vector<std::string>{"malware", "adsx", "ADS"}));
  ASSERT_TRUE(model.adsProfile());
  EXPECT_EQ(model.adsProfile()->name, "Ads") << "the first \"ads\" wins";
  EXPECT_EQ(ids(model.adLists()), (std::vector<std::string>{"ads:social"}));
  EXPECT_EQ(ids(model.regions()), (std::vector<std::string>{"region:eu"}));
  EXPECT_EQ(ids(model.countries()), (std::vector<std::string>{"country:de"}));
  for (const auto& p : model.catalogue()) EXPECT_FALSE(p.isSpace()) << p.id;
  // Ten entries go in and eight are kept; neither "void" nor "geo" turns up in any group above. A
  // new entry in the input has to be counted here too.
  EXPECT_EQ(model.catalogue().size(), 8u);
}

TEST_F(ProfilesTest, CountriesFollowTheLocalesNamesInScalarOrder) {
  const auto english = englishTexts();
  platform::testing::TempDir strings{"sarn-strings"};
  // An empty object is enough for the localizer to settle on "de". It holds no country names, so
  // the German names expected below cannot come from this file.
  std::ofstream(strings.path() / "de.json") << "{}";
  const kit::Localizer german(strings.path(), {"de_DE"});
  ASSERT_EQ(german.language(), "de");

  // The last three codes before Egypt have no name in either locale, which is why "Atlantis" and
  // "Zeta" read the same in both: the catalogue's name is the fallback. "qz" is put before "qy" on
  // purpose, for the check on equal names.
  Store::setCatalogue(kit::GuardianProfileCatalogue{
      {profile("country:at", "Austria"), profile("country:de", "Germany"), profile("country:xk", "Kosovo"),
       profile("country:qq", "Atlantis"), profile("country:qz", "Zeta"), profile("country:qy", "Zeta"),
       profile("country:eg", "Egypt"), profile("region:zz", "Aaa region")},
      {}});
  Store::setEnabled({"country:de", "region:zz", "country:at"});
  // Takes the model as well as the profiles, because a display name depends on the language that
  // model was given.
  auto names = [](const GuardianProfilesModel& m, const std::vector<GuardianProfile>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(m.displayName(p));
    return out;
  };
  // No source is passed; the lists and names come from the stored catalogue and the services
  // alone.
  GuardianProfilesModel en(nullptr, services(&english));
  EXPECT_EQ(names(en, en.countries()),
            (std::vector<std::string>{"Atlantis", "Austria", "Egypt", "Germany", "Kosovo", "Zeta", "Zeta"}));
  // Both are called "Zeta". Breaking the tie by id, or sorting in a way that is not stable, could
  // put "country:qy" at this index instead.
  EXPECT_EQ(en.countries()[5].id, "country:qz") << "equal names keep catalogue order";
  GuardianProfilesModel de(nullptr, services(&german));
  // Plain scalar order: "Ä" (U+00C4) sorts after every ASCII letter.
  EXPECT_EQ(names(de, de.countries()),
            (std::vector<std::string>{"Atlantis", "Deutschland", "Kosovo", "Zeta", "Zeta", "\u00C4gypten",
                                      "\u00D6sterreich"}));
  // The enabled ids are held in a set, where "country:at" precedes "region:zz", so this order is
  // made by the model and not taken from the store.
  EXPECT_EQ(names(de, de.selectedPlaces()), (std::vector<std::string>{"Aaa region", "Deutschland", "\u00D6sterreich"}))
      << "regions first";
}

TEST_F(ProfilesTest, RowTextsNameTheKindAndGroupTheCount) {
  const auto texts = englishTexts();
  // Words come from the localizer and the digit grouping from these formats; the two are separate
  // inputs of the row text.
  const kit::LocaleFormats us("en_US");
  struct Case {
    GuardianProfile p;
    std::string text;
  };
  // Only the exact kind "domains" counts sites. An empty kind or "Domains" falls to address
  // ranges, a negative count keeps its sign, and markup in a name is passed through as plain
  // characters.
  const std::vector<Case> cases = {
      {profile("a", "Malware", "domains", 1234567), "Malware \u00B7 1,234,567 sites"},
      {profile("b", "Europe", "ranges", 12345), "Europe \u00B7 12,345 address ranges"},
      {profile("c", "Odd", "", 0), "Odd \u00B7 0 address ranges"},
      {profile("d", "Domains?", "Domains", -5), "Domains? \u00B7 -5 address ranges"},
      {profile("e", "<b>Big</b>", "domains", INT64_MAX), "<b>Big</b> \u00B7 9,223,372,036,854,775,807 sites"},
  };
  for (const auto& c : cases) EXPECT_EQ(guardianProfileRowText(c.p, texts, us), c.text);
}

// Two models share one store here. "model" uses the fixture's tunnel, which is down, and "slow"
// uses one whose answers the test releases by hand, so the state during a switch can be looked at.
TEST_F(ProfilesTest, ModelSwitchKeepsBusyAndMessageAndRereadsTheStore) {
  const auto texts = englishTexts();
  tunnel->up = false;
  Store::setCatalogue(kit::GuardianProfileCatalogue{{profile("malware", "Malware"), profile("ads", "Ads")}, {}});
  GuardianProfilesModel model(nullptr, services(&texts));
  int notices = 0;
  auto sub = model.changed().connect([&] { ++notices; });

  // The tunnel answers later: the switch is in progress meanwhile.
  struct Deferred final : GuardianSource {
    void snapshot(std::string_view, SnapshotDone done) override { done(std::nullopt); }
    void notes(NotesDone done) override { done(std::nullopt); }
    // The switch asks its question through this call, so holding the callback freezes the switch
    // halfway. The other two calls answer at once with nothing.
    void raw(std::string_view, std::function<void(std::optional<Bytes>)> done) override { pending.push_back(std::move(done)); }
    std::vector<std::function<void(std::optional<Bytes>)>> pending;
  };
  auto deferred = std::make_shared<Deferred>();
  auto s = services(&texts);
  s.tunnel = deferred;
  GuardianProfilesModel slow(nullptr, s);
  slow.setEnabled("malware", true);
  EXPECT_EQ(slow.busy(), (std::set<std::string>{"malware"}));
  EXPECT_FALSE(slow.enabled().contains("malware")) << "never set ahead of the store";
  // Exactly one question is waiting, which makes index 0 below the answer to this switch.
  ASSERT_EQ(deferred->pending.size(), 1u);
  deferred->pending[0](std::nullopt);  // tunnel down
  // The outcome comes back through the main queue, so busy, enabled and message are looked at
  // again only once it is drained.
  main.drain();
  EXPECT_TRUE(slow.busy().empty());
  EXPECT_FALSE(slow.enabled().contains("malware"));
  EXPECT_EQ(slow.message(), (GuardianProfilesModel::Message{"malware", std::string(text::connect)}));

  model.setEnabled("malware", true);
  main.drain();
  EXPECT_EQ(model.message(), (GuardianProfilesModel::Message{"malware", std::string(text::connect)}));
  // Taken after the failed switch, so the notices it caused cannot make up for missing ones in the
  // next.
  const int before = notices;
  model.setEnabled("custom:00000001", true);
  EXPECT_FALSE(model.message()) << "a new switch clears the message at once";
  main.drain();
  // A custom list needs no body from the service, so it switches on even though the tunnel is
  // still down.
  EXPECT_TRUE(model.enabled().contains("custom:00000001"));
  // A lower bound, so that an additional notice does not fail the test.
  EXPECT_GE(notices - before, 4) << "busy, message, busy, enabled";

  // Two quick switches of one id: both run, the id leaves busy with the first.
  deferred->pending.clear();
  // Busy is a set of ids and not a count: the second call adds nothing to it, and the first reply
  // takes the id out while the second question is still open. The second reply must then cope with
  // an id that is no longer there.
  slow.setEnabled("ads", true);
  slow.setEnabled("ads", true);
  ASSERT_EQ(deferred->pending.size(), 2u);
  deferred->pending[0](std::nullopt);
  main.drain();
  EXPECT_FALSE(slow.busy().contains("ads"));
  deferred->pending[1](std::nullopt);
  main.drain();

  // A reply after the model is gone is dropped.
  auto gone = std::make_unique<GuardianProfilesModel>(nullptr, s);
  gone->setEnabled("ads", true);
  // The callback is moved out before the model goes, so it outlives the model it was made for.
  // Nothing is compared afterwards: the test passes by getting through the late answer and the
  // drain without touching the destroyed model.
  auto last = std::move(deferred->pending.back());
  gone.reset();
  last(std::nullopt);
  main.drain();
}

TEST_F(ProfilesTest, RefreshTakesTheServiceCatalogueOnlyWhileTheTunnelAnswers) {
  const auto texts = englishTexts();
  Store::setCustom({profile("custom:00000001", "Mine")});
  GuardianProfilesModel model(nullptr, services(&texts));
  EXPECT_TRUE(model.catalogue().empty());

  // The entry of kind "space" must be filtered out on the way in, which is why one profile is
  // expected later and not two. The other gives no kind and is kept.
  svc.service.setCatalogue(json::parse(R"({"profiles":[{"id":"malware","name":"Malware"},{"id":"s","kind":"space"}]})"));
  tunnel->up = false;
  // Stored after the model was built, so the model can only know of it by reading the store again
  // during the refresh, which it does even with the tunnel down.
  Store::setEnabled({"custom:00000001"});
  bool done = false;
  model.refresh([&] { done = true; });
  main.drain();
  EXPECT_TRUE(done);
  EXPECT_TRUE(model.catalogue().empty()) << "nothing stored, the service not asked";
  EXPECT_EQ(model.enabled(), (std::set<std::string>{"custom:00000001"}));
  EXPECT_EQ(model.custom().size(), 1u);

  tunnel->up = true;
  model.refresh();
  main.drain();
  ASSERT_EQ(model.catalogue().size(), 1u);
  EXPECT_EQ(model.catalogue()[0].id, "malware");

  svc.service.script(std::string(scoring::kProfilesPath), scoring::Reply{500, "{}"});
  // The stored catalogue gets another id than the one the model holds, so the result shows that a
  // failed request leads back to the store and does not merely leave "malware" in place.
  Store::setCatalogue(kit::GuardianProfileCatalogue{{profile("stored", "Stored")}, {}});
  model.refresh();
  main.drain();
  ASSERT_EQ(model.catalogue().size(), 1u);
  EXPECT_EQ(model.catalogue()[0].id, "stored") << "the service failing: the stored catalogue";
}

TEST_F(ProfilesTest, DeletingCustomListsRemovesExactlyThoseAndSyncsEach) {
  const auto texts = englishTexts();
  std::vector<std::string> ids;
  // Adding a list also switches it on: nothing here enables the four ids, yet the two that survive
  // are expected among the enabled ones.
  for (const char* name : {"One", "Two", "Three", "Four"}) ids.push_back(Store::addCustom(name, {"a.example"})->id);
  GuardianProfilesModel model(nullptr, services(&texts));
  ASSERT_EQ(model.custom().size(), 4u);
  // Both numbers are positions in the list as it stands before the call. Removing 0 first and then
  // looking up 2 in the shortened list would take "Four" instead of "Three".
  model.deleteCustom({2, 0});
  main.drain();
  std::vector<std::string> left;
  for (const auto& p : model.custom()) left.push_back(p.id);
  EXPECT_EQ(left, (std::vector<std::string>{ids[1], ids[3]}));
  EXPECT_EQ(model.enabled(), (std::set<std::string>{ids[1], ids[3]}));
  EXPECT_FALSE(Store::hasBody(ids[0]));
  EXPECT_FALSE(Store::hasBody(ids[2]));
  // One sync for each deleted list, not one for the whole call.
  EXPECT_EQ(tunnel->count("guardian-profiles-sync"), 2u);

  // Added directly to the store, so the model does not know of it until it is told. The call after
  // it rereads the lists and sends one more sync.
  const auto added = Store::addCustom("Five", {"b.example"}).value();
  model.customListAdded();
  EXPECT_TRUE(model.enabled().contains(added.id));
  EXPECT_EQ(model.custom().back().id, added.id);
  EXPECT_EQ(tunnel->count("guardian-profiles-sync"), 3u);
}

// Each update reads the whole set, changes it and writes it back. If two writers read the same
// set, the later write would wipe out the earlier one, so the reading and writing must happen
// under one lock that holds between threads and between processes.
TEST_F(ProfilesTest, SwitchesFlippedAtOnceBothStay) {
  constexpr int kRounds = 50;
  // Each writer uses ids of its own prefix, so no insert can coincide with another and a single
  // lost update shows as a count below 2 * 50 = 100.
  auto flipMany = [](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i)
      Store::updateEnabled([&](std::set<std::string>& on) { on.insert(prefix + std::to_string(i)); });
  };
  std::thread a(flipMany, "a");
  std::thread b(flipMany, "b");
  // Both threads are finished before the fork further down, so the child cannot inherit a lock
  // that one of them held.
  a.join();
  b.join();
  EXPECT_EQ(Store::enabled().size(), 2u * kRounds);

  Store::setEnabled({});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves with _exit, which skips destructors and exit handlers; otherwise it would
    // tear down the fixture and its temporary directory while the parent still writes there.
    flipMany("child");
    ::_exit(0);
  }
  flipMany("parent");
  int status = 0;
  // The child must have ended before the ids are counted, and a crash or a nonzero status must not
  // pass for a lost update.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Store::enabled().size(), 2u * kRounds);

  // And through two switches of the source, one per thread.
  Store::setEnabled({});
  tunnel->up = true;
  // The result is ignored and the main queue is not drained: both switches have to be in the store
  // by the time the threads are joined.
  std::thread c([&] { LiveGuardianProfileSource(services()).setEnabled("custom:0000000c", true, [](auto) {}); });
  std::thread d([&] { LiveGuardianProfileSource(services()).setEnabled("custom:0000000d", true, [](auto) {}); });
  c.join();
  d.join();
  EXPECT_EQ(Store::enabled(), (std::set<std::string>{"custom:0000000c", "custom:0000000d"}));
}

}  // namespace
}  // namespace sarn::app
