// A paid order followed on the local eSIM service on manual time: the polling schedule and its
// back-off, the screens and texts by status, the support mail link, and closing.
#include <sarnvpn/esim/esim_order_progress_model.hpp>

#include <gtest/gtest.h>

#include "esim_checkout_fixture.hpp"

namespace sarn::app::esim {
namespace {

using testing::CheckoutRig;
using testing::fixturePlan;
using json = nlohmann::json;
using scoring::Reply;
using namespace std::chrono_literals;

struct ProgressRig : CheckoutRig {
  // Creates a real order through the API, so the service knows its id and control() can change its
  // status later. If creation fails, std::get throws and ends the test here.
  std::string order() {
    const auto created = rig.store().api().createOrder(fixturePlan("us-1gb-7d"), "device-1", ESimPayRail::card, {}, {}, {}, "u");
    return std::get<ESimOrderCreated>(created).orderId;
  }
  // Hands out a pointer so that a test can destroy the model in the middle of polling.
  std::unique_ptr<ESimOrderProgressModel> make(const std::string& id, std::optional<Plan> plan = std::nullopt,
                                               std::string support = "help@example.com") {
    return std::make_unique<ESimOrderProgressModel>(
        ESimOrderProgressModel::Parts{rig.store(), id, std::move(plan), std::move(support)});
  }
  // The scheduled wait passes and its request is answered.
  void tick(const ESimOrderProgressModel& m) {
    // Stops before an empty optional is read. ASSERT returns from the enclosing function, which is
    // why this helper returns void.
    ASSERT_TRUE(m.nextWait());
    advance(std::chrono::duration_cast<std::chrono::milliseconds>(*m.nextWait()));
  }
  std::size_t polls(const std::string& id) { return requests("GET", "/v1/orders/" + id).size(); }
};

TEST(ESimOrderProgress, BaseIntervalSlowsWithTime) {
  // The limits belong to the slower step: 59 s still gives 3 s but 60 s gives 6 s, and likewise
  // 299 s and 300 s around the change to 10 s.
  const struct {
    std::chrono::seconds elapsed, base;
  } cases[] = {{0s, 3s}, {59s, 3s}, {60s, 6s}, {70s, 6s}, {299s, 6s}, {300s, 10s}, {3600s, 10s}};
  for (const auto& c : cases) EXPECT_EQ(ESimOrderProgressModel::baseInterval(c.elapsed), c.base) << c.elapsed.count();
}

TEST(ESimOrderProgress, PendingOrderIsPolledAtOnceThenOnTheSchedule) {
  ProgressRig t;
  const auto id = t.order();
  auto m = t.make(id);
  m->start();
  t.settle();
  EXPECT_EQ(t.polls(id), 1u) << "the first request goes at once";
  EXPECT_EQ(m->nextWait(), std::optional<MainQueue::Clock::duration>(3s));
  EXPECT_EQ(m->title(), "Order");
  EXPECT_EQ(m->headline(), "Confirming your payment");
  EXPECT_EQ(m->step(0), ESimOrderProgressModel::Step::inProgress);
  EXPECT_EQ(m->step(1), ESimOrderProgressModel::Step::waiting);
  // Time moves only with the ticks. Twenty waits of 3 s reach 60 s, then 6 s steps give 66 and 72,
  // where the first loop ends. Another 38 steps of 6 s land exactly on 300 s, where the wait
  // becomes 10 s.
  const auto begun = t.rig.main.now();
  while (t.rig.main.now() - begun < 70s) t.tick(*m);
  EXPECT_EQ(m->nextWait(), std::optional<MainQueue::Clock::duration>(6s)) << "70 s in";
  while (t.rig.main.now() - begun < 300s) t.tick(*m);
  EXPECT_EQ(m->nextWait(), std::optional<MainQueue::Clock::duration>(10s)) << "5 min in";
  // Paid: the second step; an unknown status counts as pending and polls on.
  t.control(id, "paid");
  // The new status is seen only with the next poll, so the wait has to pass first.
  t.tick(*m);
  EXPECT_EQ(m->headline(), "Setting up your eSIM");
  EXPECT_EQ(m->step(0), ESimOrderProgressModel::Step::done);
  EXPECT_EQ(m->step(1), ESimOrderProgressModel::Step::inProgress);
  t.rig.service.script("/v1/orders/" + id, Reply::json({{"order_id", id}, {"status", "on-hold"}, {"esims", json::array()}}));
  t.tick(*m);
  // The screen follows the latest answer even backwards: the order was paid one poll ago and is
  // shown as pending again.
  EXPECT_EQ(m->headline(), "Confirming your payment");
  EXPECT_TRUE(m->polling());
}

TEST(ESimOrderProgress, FailuresBackOffAndShowFromTheThird) {
  ProgressRig t;
  const auto id = t.order();
  for (int i = 0; i < 3; ++i) t.rig.service.script("/v1/orders/" + id, Reply::json({{"detail", "down"}}, 503));
  auto m = t.make(id);
  m->start();
  t.settle();
  std::vector<std::chrono::seconds> waits;
  std::vector<bool> shown;
  for (int i = 0; i < 3; ++i) {
    // Read before the tick, so each entry belongs to the failures so far: one, two and three.
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*m->nextWait()));
    shown.push_back(m->lastError().has_value());
    t.tick(*m);
  }
  // Each failure in a row adds 3 s to the wait. The three waits sum to 27 s, still under 60 s, so
  // the base stays at 3 s throughout.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{6s, 9s, 12s}));
  EXPECT_EQ(shown, (std::vector<bool>{false, false, true}));
  // The fourth request answers: the error goes and the plain base is back (27 s in).
  EXPECT_FALSE(m->lastError());
  EXPECT_EQ(m->nextWait(), std::optional<MainQueue::Clock::duration>(3s));

  // Two failures then a success: never an error.
  ProgressRig u;
  const auto other = u.order();
  for (int i = 0; i < 2; ++i) u.rig.service.script("/v1/orders/" + other, Reply::json({{"detail", "down"}}, 503));
  auto n = u.make(other);
  n->start();
  u.settle();
  // The first tick brings the second failure and the next one the success, so the count never
  // reaches three.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(n->lastError());
    u.tick(*n);
  }
  EXPECT_FALSE(n->lastError());
  EXPECT_EQ(n->nextWait(), std::optional<MainQueue::Clock::duration>(3s));
}

TEST(ESimOrderProgress, ProvisionedWithoutAnESimEndsWithAllStepsDone) {
  ProgressRig t;
  const auto id = t.order();
  t.rig.service.script("/v1/orders/" + id, Reply::json({{"order_id", id}, {"status", "provisioned"}, {"esims", json::array()}}));
  auto m = t.make(id);
  // Taken before start(), so the difference below is only the reload that the finished order
  // causes.
  const auto before = t.requests("GET", "/v1/esims").size();
  m->start();
  t.settle();
  EXPECT_EQ(m->title(), "Your eSIM");
  EXPECT_EQ(m->headline(), "Setting up your eSIM");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m->step(i), ESimOrderProgressModel::Step::done);
  EXPECT_EQ(m->screen(), ESimOrderProgressModel::Screen::progress) << "no guide without an eSIM";
  EXPECT_FALSE(m->polling());
  EXPECT_EQ(t.requests("GET", "/v1/esims").size(), before + 1) << "the store reloads its eSIMs";
  // A full minute without another request shows that the end status stopped the schedule and not
  // just the display.
  t.advance(60s);
  EXPECT_EQ(t.polls(id), 1u);
}

TEST(ESimOrderProgress, ProvisionedHandsOverToTheGuideWithTheRightNumberFlag) {
  const json numberSim{{"iccid", "8902"}, {"status", "active"}, {"level", "number"}, {"voice_min", 100}, {"sms", 50}};
  const json dataSim{{"iccid", "8903"}, {"status", "active"}, {"level", "data"}};
  const json dataPlan = json::parse(sarn::esimservice::fixtureDestinations()["countries"][0]["plans"][0].dump());
  const json numberPlan = json::parse(sarn::esimservice::fixtureDestinations()["countries"][0]["plans"][3].dump());
  // The order's own plan decides first, then the plan the sheet was opened with, and the eSIM only
  // when there is neither. In the first three rows the sources disagree, so a wrong order of
  // precedence would flip the result.
  const struct {
    const char* name;
    std::optional<json> statePlan;
    std::optional<Plan> sheetPlan;
    json sim;
    bool isNumber;
  } cases[] = {
      {"the order's data plan wins over minutes", dataPlan, fixturePlan("us-number-30d"), numberSim, false},
      {"the order's number plan", numberPlan, fixturePlan("us-1gb-7d"), dataSim, true},
      {"the sheet's plan without one in the order", std::nullopt, fixturePlan("us-1gb-7d"), numberSim, false},
      {"no plan: the eSIM decides", std::nullopt, std::nullopt, numberSim, true},
      {"no plan: a data eSIM", std::nullopt, std::nullopt, dataSim, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressRig t;
    json reply{{"order_id", "ord-9"}, {"status", "provisioned"}, {"esims", json::array({c.sim})}};
    // Without a plan the key is left out, which is how the model sees that the order names none.
    if (c.statePlan) reply["plan"] = *c.statePlan;
    t.rig.service.script("/v1/orders/ord-9", Reply::json(reply));
    auto m = t.make("ord-9", c.sheetPlan);
    m->start();
    t.settle();
    // An ASSERT, because the next line reads the eSIM, which exists only on the install screen.
    ASSERT_EQ(m->screen(), ESimOrderProgressModel::Screen::install);
    EXPECT_EQ(m->installSim()->iccid, c.sim["iccid"]);
    EXPECT_EQ(m->isNumber(), c.isNumber);
  }
}

TEST(ESimOrderProgress, FailedAndRefundedOrdersStopAndOfferSupport) {
  // The detail is optional: a failed order passes on the service's reason, while a refunded one
  // must have none at all rather than an empty text.
  const struct {
    const char* status;
    const char* title;
    std::optional<std::string> detail;
  } cases[] = {{"failed", "We couldn't set up your eSIM", "card declined"}, {"refunded", "This order was refunded", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ProgressRig t;
    const auto id = t.order();
    t.control(id, c.status);
    auto m = t.make(id);
    m->start();
    t.settle();
    EXPECT_EQ(m->screen(), ESimOrderProgressModel::Screen::failure);
    EXPECT_EQ(m->failureTitle(), c.title);
    EXPECT_EQ(m->failureDetail(), c.detail);
    EXPECT_EQ(m->supportNote(), "Your payment is safe. Write to help@example.com with order " + id + " and we'll fix it or refund you.");
    EXPECT_EQ(m->supportMailURL(), "mailto:help@example.com?subject=Order%20" + id);
    EXPECT_FALSE(m->polling());
    // Both statuses are final, so the minute passes without a second poll.
    t.advance(60s);
    EXPECT_EQ(t.polls(id), 1u);
  }
}

TEST(ESimOrderProgress, SupportMailKeepsOneRecipient) {
  ProgressRig t;
  const struct {
    std::string id, address, url;
  } cases[] = {
      {"x&cc=a@b.c", "help@example.com", "mailto:help@example.com?subject=Order%20x%26cc%3Da%40b.c"},
      {"ord-1", "help@example.com", "mailto:help@example.com?subject=Order%20ord-1"},
      {"x\nbody", "help@example.com", "mailto:help@example.com?subject=Order%20x%0Abody"},
      {"ord-1", "", ""},
      {"ord-1", "help me@example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.make(c.id, std::nullopt, c.address)->supportMailURL(), c.url) << c.id;
}

TEST(ESimOrderProgress, ClosingWhilePendingStopsTheRequests) {
  ProgressRig t;
  const auto id = t.order();
  auto m = t.make(id);
  m->start();
  t.settle();
  t.tick(*m);
  EXPECT_EQ(t.polls(id), 2u);
  m->start();  // shown again while polling: one task
  t.settle();
  EXPECT_EQ(t.polls(id), 2u);
  m->stop();
  // stop() must cancel the wait already scheduled, or one more request would go out in this
  // minute.
  t.advance(60s);
  EXPECT_EQ(t.polls(id), 2u);
  m->start();  // shown again: at once, the schedule still from the first start
  t.settle();
  EXPECT_EQ(t.polls(id), 3u);
  // The first start was 3 s of polling plus the 60 s stopped ago. 63 s gives the 6 s step; a
  // schedule counted from the restart would say 3 s.
  EXPECT_EQ(m->nextWait(), std::optional<MainQueue::Clock::duration>(6s));
  // Destroyed without stop(): the model has to withdraw its own timer, and the empty queue below
  // shows that none is left behind.
  m.reset();
  t.advance(60s);
  EXPECT_EQ(t.polls(id), 3u);
  EXPECT_EQ(t.rig.main.pending(), 0u);
}

}  // namespace
}  // namespace sarn::app::esim
