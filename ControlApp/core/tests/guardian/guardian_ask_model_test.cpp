// The Ask model on manual time: each ask gathers (flows, then the cache published, then the log),
// answers and appends; asks run side by side and append in the order they finish; today's
// refused rows are cut at the local day's start; nothing happens after the model is gone.
#include <sarnvpn/guardian/guardian_ask_model.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace guardian_ask_model_test {

using namespace sarn::app;
namespace fakes = sarn::app::testing;
using sarn::kit::GuardianFlow;
using sarn::kit::GuardianFlows;
using sarn::platform::Date;
using Texts = std::vector<std::string>;

// 2026-12-14 10:00 UTC; the calendar is UTC, so the day starts at 00:00.
const Date kNow = Date::fromUnix(1797206400 + 36000);

// Keeps every flow request; the test answers any of them, in any order.
class HeldSource final : public GuardianTrafficSource {
 public:
  // Flow replies wait until the test releases them, while clear and scan answer at once. The queue
  // is the one the model's test drains, so a released reply runs in the next drain and not inside
  // answer.
  explicit HeldSource(MainQueue& queue) : queue_(queue) {}
  sarn::kit::GuardianScoreCache cache;
  std::vector<FlowsDone> requests;
  // Tells whether an ask got as far as reading the cache, which comes after the flow reply.
  int cacheReads = 0;

  void flows(FlowsDone done) override { requests.push_back(std::move(done)); }
  void clear(FlowsDone done) override { done(std::nullopt); }
  void scoreNow() override {}
  sarn::kit::GuardianScoreCache cachedScores() override {
    ++cacheReads;
    return cache;
  }
  void scan(std::vector<GuardianFlow>, ScanDone done) override { done(GuardianScanError::offline); }
  // The callback is moved out but its slot stays, so the indexes of the other requests don't shift
  // and an index can be answered once. The lambda is mutable because it moves its captures onward
  // when it runs.
  void answer(std::size_t index, std::optional<GuardianFlows> reply) {
    queue_.post([done = std::move(requests.at(index)), reply = std::move(reply)]() mutable { done(std::move(reply)); });
  }

 private:
  MainQueue& queue_;
};

// Every host gets the same small download from Germany, so the answers differ only through the
// cache and the log.
GuardianFlows report(std::vector<std::string> hosts) {
  GuardianFlows r{.sinceSecs = 600, .flows = {}};
  for (auto& h : hosts) {
    GuardianFlow f;
    f.host = std::move(h);
    f.connections = 1;
    f.bytesDown = 2000;
    f.cc = "DE";
    r.flows.push_back(std::move(f));
  }
  return r;
}

GuardStoreRow row(std::string host, Date ts, bool refusedRow = true) {
  return {.host = std::move(host), .port = 443, .bits = 0, .reason = "malware", .ts = ts, .refused = refusedRow,
          .ctx = {}};
}

// Member order matters. The source and the log keep the queue, and the model is given pointers to
// texts and formats, so the model comes last and is destroyed first. It sits in a unique_ptr so
// that a test can drop it while a reply is pending.
struct Fixture {
  fakes::ManualMainQueue queue;
  std::shared_ptr<HeldSource> source = std::make_shared<HeldSource>(queue);
  std::shared_ptr<fakes::RecordingGuardStore> log = std::make_shared<fakes::RecordingGuardStore>(queue);
  sarn::kit::Localizer texts{"/nonexistent", {"en"}};
  sarn::kit::LocaleFormats formats{"en_US"};
  std::unique_ptr<GuardianAskModel> model = std::make_unique<GuardianAskModel>(GuardianAskModel::Services{
      .traffic = source,
      .log = log,
      .calendar = sarn::kit::Calendar::fixedOffset(0),
      .now = [] { return kNow; },
      .texts = &texts,
      .formats = &formats,
      .displayName = "SarnVPN",
      .isProfile = [](std::string_view) { return false; },
      .categories = {},
      .newId = {}});
};

TEST(GuardianAskModel, AsksRunSideBySideAndAppendInTheOrderTheyFinish) {
  Fixture f;
  int answered = 0;
  auto sub = f.model->answered().connect([&] { ++answered; });
  f.model->ask(GuardianQuestion::overview);
  f.model->ask(GuardianQuestion::world);
  f.queue.drain();
  ASSERT_EQ(f.source->requests.size(), 2u) << "the second ask did not wait for the first";
  EXPECT_TRUE(f.model->answers().empty());

  // The later question's gathering finishes first.
  f.source->cache.entries.emplace("b.example", sarn::kit::GuardianScore{.host = "b.example", .verdict = "blocked"});
  f.source->answer(1, report({"b.example"}));
  f.queue.drain();
  ASSERT_EQ(f.model->answers().size(), 1u);
  EXPECT_EQ(f.model->answers()[0].question, GuardianQuestion::world);
  EXPECT_EQ(f.model->answers()[0].sentences, Texts{"Mostly Germany."});
  EXPECT_EQ(f.model->cache().entries.size(), 1u);

  // A missing report still ends in an answer, so an ask made while the tunnel drops is not left
  // hanging.
  f.source->answer(0, std::nullopt);  // the tunnel went away meanwhile
  f.queue.drain();
  ASSERT_EQ(f.model->answers().size(), 2u);
  EXPECT_EQ(f.model->answers()[1].question, GuardianQuestion::overview);
  EXPECT_EQ(f.model->answers()[1].sentences,
            Texts{"SarnVPN is still checking; connect for a few minutes and ask again."});
  // The ids differ even though no newId function was supplied.
  EXPECT_NE(f.model->answers()[0].id, f.model->answers()[1].id);
  EXPECT_EQ(answered, 2);
  // Both asks reached the log, including the one whose report was missing, and each asked for at
  // most 200 rows.
  EXPECT_EQ(f.log->limits, (std::vector<std::int64_t>{200, 200}));
}

TEST(GuardianAskModel, TheCacheIsPublishedBeforeTheLogIsAsked) {
  Fixture f;
  f.source->cache.entries.emplace("a.example", sarn::kit::GuardianScore{.host = "a.example", .verdict = "suspicious"});
  f.model->ask(GuardianQuestion::unusual);
  f.queue.drain();
  f.source->answer(0, report({"a.example"}));
  // Only the flow reply runs: the log's answer is still queued behind it.
  sarn::kit::GuardianScoreCache seen;
  // Copies the cache only while there is no answer yet. A model that published the cache together
  // with the answer would leave the copy empty and fail the check below.
  auto sub = f.model->changed().connect([&] {
    if (f.model->answers().empty()) seen = f.model->cache();
  });
  f.queue.drain();
  EXPECT_EQ(seen.entries.size(), 1u);
  ASSERT_EQ(f.model->answers().size(), 1u);
  EXPECT_EQ(f.model->answers()[0].lines.size(), 1u);
  // A suspicious verdict from the cache gives an orange line.
  EXPECT_EQ(f.model->answers()[0].lines[0].tone, GuardianAnswer::Line::Tone::orange);
}

TEST(GuardianAskModel, TodaysRefusedRowsOnly) {
  Fixture f;
  const Date midnight = Date::fromUnix(1797206400);
  // The cut has a lower bound only: a row dated an hour ahead counts, and so does one at exactly
  // midnight, while one second earlier does not. Of the four rows two remain, and their lines keep
  // the order of the log.
  f.log->loaded = {row("ahead.example", kNow.adding(3600)),       // dated ahead: still today
                   row("noticed.example", kNow, false),          // only noticed
                   row("today.example", midnight),               // the first second of the day
                   row("yesterday.example", midnight.adding(-1))};  // 23:59:59 the day before
  f.model->ask(GuardianQuestion::blocked);
  f.queue.drain();
  f.source->answer(0, report({"a.example"}));
  f.queue.drain();
  ASSERT_EQ(f.model->answers().size(), 1u);
  const auto& a = f.model->answers()[0];
  EXPECT_EQ(a.sentences, Texts{"2 connections to known threats were blocked today."});
  ASSERT_EQ(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[0].host, "ahead.example");
  EXPECT_EQ(a.lines[1].host, "today.example");

  // A log that ignores the limit: rows past the 200th are not looked at.
  std::vector<GuardStoreRow> rows(250, row("many.example", kNow));
  rows.push_back(row("late.example", kNow));
  // All 251 rows are refused and dated after midnight, so neither filter drops any of them and the
  // 200 left can only come from the limit.
  const auto facts = GuardianAskModel::facts(report({"a.example"}), {}, rows, midnight);
  EXPECT_EQ(facts.refusedToday.size(), 200u);
}

TEST(GuardianAskModel, AnAskThatFinishesAfterTheModelIsGoneChangesNothing) {
  Fixture f;
  f.model->ask(GuardianQuestion::data);
  f.queue.drain();
  // The fixture still owns the source, so the reply can be released after the model has gone.
  f.model.reset();
  f.source->answer(0, report({"a.example"}));
  // The drain has to run something, or the checks below would pass without the late reply ever
  // having been delivered. No cache read and no log request show that the gathering stopped right
  // there.
  EXPECT_GT(f.queue.drain(), 0);
  EXPECT_EQ(f.source->cacheReads, 0);
  EXPECT_TRUE(f.log->limits.empty());
}

TEST(GuardianAskModel, WithoutSourcesEveryAnswerIsStillChecking) {
  fakes::ManualMainQueue queue;
  const sarn::kit::Localizer texts{"/nonexistent", {"en"}};
  const sarn::kit::LocaleFormats formats{"en_US"};
  GuardianAskModel model({.traffic = nullptr, .log = nullptr, .calendar = sarn::kit::Calendar::fixedOffset(0),
                          .now = [] { return kNow; }, .texts = &texts, .formats = &formats, .displayName = "SarnVPN",
                          .isProfile = {}, .categories = {}, .newId = {}});
  // The blocked question depends on the log, yet with no report it gives the same still-checking
  // sentence and not a count of zero.
  model.ask(GuardianQuestion::blocked);
  queue.drain();
  ASSERT_EQ(model.answers().size(), 1u);
  EXPECT_EQ(model.answers()[0].sentences, Texts{"SarnVPN is still checking; connect for a few minutes and ask again."});
  EXPECT_TRUE(model.cache().entries.empty());
}

}  // namespace guardian_ask_model_test
