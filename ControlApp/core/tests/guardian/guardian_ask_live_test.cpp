// The Ask model over real things: the flow report comes over the control socket of
// sarn-fake-tunneld ("guardian-flows" from a fixture), the scores from a real score cache file and
// the refused rows from a real refusal log, both in temporary directories, with the first-party
// set left out of all three. The overview's sentences are pinned.
#include <sarnvpn/guardian/guard_store.hpp>
#include <sarnvpn/guardian/guardian_ask_model.hpp>
#include <sarnvpn/testing/guardian_fixtures.hpp>
#include <sarnvpn/testing/guardian_tunneld.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <platform/shared_file.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace sarn::app {
namespace guardian_ask_live_test {

using platform::Date;
using platform::testing::TempDir;
using Texts = std::vector<std::string>;

constexpr const char* kBundle = "com.sarnvpn.test.guardian.ask";

// Builds a report row that uses a single port. The traffic is all booked on that port, so
// portBytes holds up plus down: for the video row, 20,000 + 9,000,000 = 9,020,000 on 443.
kit::GuardianFlow flow(std::string host, std::int64_t port, std::int64_t up, std::int64_t down, std::int64_t connections,
                       std::optional<std::string> cc, bool unusual = false) {
  kit::GuardianFlow f;
  f.host = std::move(host);
  f.ports = {port};
  f.bytesUp = up;
  f.bytesDown = down;
  f.portBytes = {{port, up + down}};
  f.connections = connections;
  f.cc = std::move(cc);
  f.unusual = unusual;
  return f;
}

// Both times come from the real clock, because the entry goes through a cache file and is read
// back by the live source. The hour until expiry is far longer than the test runs.
kit::GuardianScore score(std::string host, std::string verdict) {
  kit::GuardianScore s;
  s.host = std::move(host);
  s.verdict = std::move(verdict);
  s.expires = Date::now().adding(3600);
  s.used = Date::now();
  return s;
}

GuardStoreRow row(std::string host, Date ts, bool refused = true) {
  return {.host = std::move(host), .port = 443, .bits = 0, .reason = "malware", .ts = ts, .refused = refused, .ctx = {}};
}

TEST(GuardianAskOverTheDaemon, TheOverviewFromTheSocketTheCacheAndTheLog) {
  TempDir dir{"sarn-ask-daemon"};
  TempDir fixtures{"sarn-ask-daemon-fixtures"};
  TempDir shared{"sarn-ask-daemon-shared"};
  TempDir logFolder{"sarn-ask-daemon-log"};
  // The stream is a temporary, so it is closed and flushed when the statement ends, well before
  // the daemon is asked for the report. The last row is the first-party one: it is flagged unusual
  // and has the most connections, so any place where it is or isn't counted shows in the
  // sentences.
  std::ofstream(fixtures / "guardian-flows")
      << kit::GuardianFlows{3600,
                            {flow("video.cdn.example", 443, 20000, 9000000, 12, "us"),
                             flow("plain.example.org", 80, 1000, 4000, 3, "de"),
                             flow("upload.example.net", 443, 5000000, 1000, 2, "de"),
                             flow("odd.example", 8443, 10, 10, 1, "nl", true),
                             flow("api.sarnvpn.example", 443, 1, 1, 40, "se", true)}}
             .toJSON()
             .dump();
  kit::GuardianScoreCache cache;
  auto video = score("video.cdn.example", "known");
  video.service = "Stream";
  video.cls = "cdn";
  // A blocked verdict for the first-party host, there to be filtered out: two entries are saved
  // and one is expected in the model's cache at the end.
  auto own = score("api.sarnvpn.example", "blocked");
  for (const auto& s : {video, own}) cache.entries.emplace(s.host, s);
  auto sharedDir = platform::SharedFiles::open(shared.path());
  ASSERT_TRUE(sharedDir) << sharedDir.error;
  ASSERT_TRUE(cache.save(*sharedDir.value));

  // Read once and handed to the model as its clock too, so the day start used for the log rows
  // matches the model's even if midnight passes during the run.
  const Date now = Date::now();
  const auto calendar = kit::Calendar::fixedOffset(0);
  const Date dayStart = *calendar.startOfDay(now);
  // One row of the four may count today. The others each fail for a different reason: a
  // first-party host, a row that was not refused, and a row one second before the day started.
  std::ofstream(logFolder / std::string(LiveGuardStore::kFileName))
      << LiveGuardStore::encode({row("evil.example", dayStart), row("api.sarnvpn.example", dayStart),
                                 row("seen.example", dayStart, false), row("old.example", dayStart.adding(-1))});

  // Declared before the objects that take it by reference, so it is destroyed after them.
  testing::ManualMainQueue queue;
  testing::GuardianTunneld tunneld(queue, SARN_FAKE_TUNNELD, dir.path(), fixtures.path(), kBundle);
  const auto opened = tunneld.open();
  ASSERT_FALSE(opened) << *opened;
  const auto connected = tunneld.connect();
  ASSERT_FALSE(connected) << *connected;

  auto firstParty = std::make_shared<kit::FirstPartySet>();
  firstParty->add("sarnvpn.example", true, kit::FirstPartySet::Source::brand);
  // Shared by the traffic filter and the log store, so both leave out the same hosts. The lambda
  // holds its own reference to the set and hands it out as const.
  const auto set = [firstParty] { return std::shared_ptr<const kit::FirstPartySet>(firstParty); };
  auto live = std::make_shared<LiveGuardianSource>(tunneld.service, tunneld.service, kBundle,
                                                   LiveGuardianSource::Services{.scoresDirectory = shared.path()});
  auto traffic = std::make_shared<FirstPartyFiltered>(live, set);
  LiveGuardStore::Options options;
  options.folder = logFolder.path();
  // The store is given no scores, so the Stream and CDN wording can come only from the cache file
  // read through the traffic source.
  options.scores = [] { return kit::GuardianScoreCache{}; };
  options.firstParty = set;
  options.calendar = calendar;
  auto log = std::make_shared<LiveGuardStore>(queue, std::move(options));

  const kit::Localizer texts(dir / "strings", {"en"});
  const kit::LocaleFormats formats("en_US");
  GuardianAskModel model({.traffic = traffic,
                          .log = log,
                          .calendar = calendar,
                          .now = [now] { return now; },
                          .texts = &texts,
                          .formats = &formats,
                          .displayName = "SarnVPN",
                          .isProfile = [](std::string_view) { return false; },
                          .categories = {},
                          .newId = {}});
  // Each ask is finished before the next starts, which fixes the order of the answers: index 0 is
  // the overview, index 1 the unusual question.
  for (const auto q : {GuardianQuestion::overview, GuardianQuestion::unusual}) {
    bool done = false;
    model.ask(q, [&] { done = true; });
    ASSERT_TRUE(tunneld.until([&] { return done; })) << guardianQuestionRaw(q);
  }
  EXPECT_EQ(testing::guardianMessagesLogged(fixtures.path()), (Texts{"guardian-flows", "guardian-flows"}));
  ASSERT_EQ(model.answers().size(), 2u);
  const auto& overview = model.answers()[0];
  // The counts are connections, not hosts: 3 on port 80, then 40 for Sweden and 12 for the United
  // States, 3 + 2 = 5 for Germany and 1 for the Netherlands. The places named in the second
  // sentence run by total bytes: 9,020,000, 5,001,000, 5,000 and 20. Only the upload row sent more
  // than it received, 5,000,000 against 1,000. The five places and Sweden's 40 connections still
  // include the first-party row.
  EXPECT_EQ(overview.sentences,
            (Texts{"In the last 1 hour your computer talked to 5 places.",
                   "Most of it is Stream (CDN), example.net, example.org, and odd.example.",
                   "3 went without encryption (plain HTTP); SarnVPN's tunnel still covers them to the exit.",
                   "upload.example.net sent more than it received (5 MB up).",
                   "1 connections to known threats were blocked today.", "Mostly Sweden and United States.",
                   "5 connections to Germany.", "1 connections to Netherlands.",
                   "1 looks unusual:"}));
  // The first-party row stays in the report but no longer counts as unusual, and its cached
  // verdict is gone.
  EXPECT_EQ(overview.lines, (std::vector<GuardianAnswer::Line>{
                                {"odd.example", "Unusual \u00B7 port 8443 \u00B7 Not blocked",
                                 GuardianAnswer::Line::Tone::purple}}));
  EXPECT_EQ(model.cache().entries.size(), 1u);
  EXPECT_EQ(model.answers()[1].question, GuardianQuestion::unusual);
}

}  // namespace guardian_ask_live_test
}  // namespace sarn::app
