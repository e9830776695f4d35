// The Protection page's model on manual time: grouping, the filters and the order, the row texts,
// the header's truth table, Allow, the snapshot the Rules sheet shares, and when the log is read;
// over a scripted log, the real settings store of a temporary shared directory and answering
// sources; then over the real log file and the real notifications of a shared directory.
#include "rules_test_support.hpp"

#include <sarnvpn/guardian/guard_store.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/guardian/mac_protection_page.hpp>
#include <sarnvpn/guardian/rules_page_model.hpp>
#include <sarnvpn/shell/navigation.hpp>
#include <sarnvpn/testing/fake_services.hpp>
#include <sarnvpn/testing/fake_vpn_service.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_guardian_source.hpp>
#include <sarnvpn/testing/scripted_traffic.hpp>

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <FirewallModel/names.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <platform/testing/recording_notify_center.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using Group = MacProtectionPage::Group;
using platform::Date;

// Tests the Protection page's model, first over scripted services on manual time and at the end
// over a real log file and real notifications. The Page helper owns the fakes and builds the model
// from them. A test fills the log, calls reload or appear, drains the queue and reads groups and
// texts. appear starts the snapshot request, the timed reloads and the listening for changes, and
// disappear ends the reloads. Times are counted back from this fixed moment, which the page also
// gets as its clock, so the ages in the texts are exact.
const Date kNow = Date::fromUnix(1'800'000'000);

// agoSecs counts back from kNow, so a negative value makes a row from the future. The defaults
// describe a refused row with the reason "malware" and no category bits.
GuardStore::Row row(std::string host, std::int64_t port, double agoSecs, bool refused = true, std::string reason = "malware",
                    std::int64_t bits = 0) {
  GuardStore::Row r;
  r.host = std::move(host);
  r.port = port;
  r.ts = kNow.adding(-agoSecs);
  r.refused = refused;
  r.reason = std::move(reason);
  r.bits = bits;
  return r;
}

// Owns the services that the page holds pointers to. The page is declared last, so it is destroyed
// first, while all of them still exist.
struct Page {
  testing::RulesBrand brand;
  testing::ManualMainQueue queue;
  std::shared_ptr<testing::ScriptedGuardLog> log = std::make_shared<testing::ScriptedGuardLog>();
  std::shared_ptr<testing::AnsweringGuardianSource> source = std::make_shared<testing::AnsweringGuardianSource>(queue);
  testing::FakeGuardianCenter center;
  testing::FakeMacFirewall firewall;
  Navigation navigation;
  platform::testing::RecordingNotifyCenter notify;
  // Read through a lambda at each question, so a later change takes effect, while protectionName
  // is copied by make and has to be set before it.
  bool scoring = true;
  std::optional<std::string> protectionName = "Shield+";
  std::unique_ptr<MacProtectionPage> page;

  MacProtectionPage& make() {
    page = std::make_unique<MacProtectionPage>(MacProtectionPage::Services{
        .queue = &queue,
        .log = log,
        .source = source,
        .center = &center,
        .firewall = &firewall,
        .navigation = &navigation,
        .store = [s = brand.store()] { return s; },
        .notify = &notify,
        .scoringEnabled = [this] { return scoring; },
        .categories = [] { return std::map<std::string, int>{{"phishing", 1}, {"malware", 2}}; },
        .protectionName = protectionName,
        .texts = &testing::englishTexts(),
        .now = [] { return kNow; }});
    return *page;
  }
  // Reads through the page pointer, so make has to be called first.
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& g : page->groups()) out.push_back(g.host);
    return out;
  }
};

TEST(ProtectionPageGroups, OneGroupPerHostWithCountsPortsAndTheNewestCategory) {
  Page p;
  p.log->rows = {row("a.example", 443, 10, true, "phishing", 1), row("a.example", 80, 20), row("a.example", 443, 30),
                 row("b.example", 53, 5, false), row("tie.example", 1, 50, true, "phishing", 1),
                 row("tie.example", 2, 50, true, "malware", 2)};
  auto& m = p.make();
  m.reload();
  p.queue.drain();
  // The page asks the log for at most 2,000 rows in one read.
  EXPECT_EQ(p.log->limits, std::vector<std::int64_t>{2000});
  // b.example was noticed but not refused, and the page starts with the blocked filter on, so it
  // is missing here.
  ASSERT_EQ(p.hosts(), (std::vector<std::string>{"a.example", "tie.example"})) << "only blocked, newest first";
  const auto& a = m.groups()[0];
  EXPECT_EQ(a.count, 3);
  EXPECT_EQ(a.refused, 3);
  // The three rows have the ports 443, 80 and 443; the text lists each port once, in ascending
  // order.
  EXPECT_EQ(MacProtectionPage::portsText(a), "80, 443");
  // The newest row, 10 seconds old, is the phishing one; the two older malware rows do not decide
  // the category.
  EXPECT_EQ(m.categoryText(a), "Phishing");
  EXPECT_EQ(m.lastText(a), "10 sec. ago");
  EXPECT_EQ(m.statusText(a), "Blocked");
  EXPECT_EQ(m.categoryText(m.groups()[1]), "Phishing") << "equal times keep the first row's category";

  m.setOnlyBlocked(false);
  // The groups change at once, without another read of the log. b.example, 5 seconds old, now
  // leads a.example at 10.
  ASSERT_EQ(p.hosts(), (std::vector<std::string>{"b.example", "a.example", "tie.example"}));
  EXPECT_EQ(m.statusText(m.groups()[0]), "Noticed");
  // The number blocked today comes from the centre, where nothing was set, and not from the
  // refused rows in the log. The number of destinations counts the groups on show.
  EXPECT_EQ(m.countsLine(), "0 blocked today \u00B7 3 destinations listed");

  // One refused row among noticed ones makes the host "Blocked"; both kinds count.
  p.log->rows = {row("mixed.example", 443, 1, false), row("mixed.example", 443, 2, true), row("mixed.example", 80, 3, false)};
  m.reload();
  p.queue.drain();
  ASSERT_EQ(m.groups().size(), 1u);
  EXPECT_EQ(m.groups()[0].count, 3);
  EXPECT_EQ(m.groups()[0].refused, 1);
  EXPECT_EQ(m.statusText(m.groups()[0]), "Blocked");
  m.setOnlyBlocked(true);
  ASSERT_EQ(m.groups().size(), 1u);
  // The filter works on rows before they are grouped: the two noticed rows are gone from the
  // count, and port 80 has gone with them.
  EXPECT_EQ(m.groups()[0].count, 1) << "only the refused row";
  EXPECT_EQ(MacProtectionPage::portsText(m.groups()[0]), "443");
}

TEST(ProtectionPageGroups, TheTextFilter) {
  // The query is trimmed of spaces and put in lower case, but hosts are compared as logged.
  // "example" therefore finds bad.example and not Shop.Example, and neither spelling of "shop" can
  // match the capital S.
  const struct {
    std::string filter;
    std::vector<std::string> hosts;
  } cases[] = {
      {"   ", {"Shop.Example", "bad.example", "x.phish.test"}},
      {"  PHISH ", {"bad.example", "x.phish.test"}},  // the category "Phishing", then the host
      {"shop", {}},                                    // hosts are not lower-cased
      {"Shop", {}},                                    // the query is
      {"bad\n", {}},                                   // a line break stays
      {".*", {}},                                      // plain text, not a pattern
      {"example", {"bad.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    Page p;
    p.log->rows = {row("Shop.Example", 443, 1), row("bad.example", 443, 2, true, "phishing", 1),
                   row("x.phish.test", 443, 3)};
    auto& m = p.make();
    m.reload();
    p.queue.drain();
    m.setFilter(c.filter);
    EXPECT_EQ(p.hosts(), c.hosts);
    // This text is for a filter that hides everything; an empty log without a filter has its own
    // text, checked below.
    EXPECT_EQ(m.emptyText(), c.hosts.empty() ? "Nothing matches." : "");
  }
  Page p;
  p.make().reload();
  p.queue.drain();
  // No rows and no filter, so the page speaks of nothing blocked and not of nothing matching.
  EXPECT_EQ(p.page->emptyText(), "Nothing blocked yet.");
  EXPECT_EQ(p.page->countsLine(), "0 blocked today \u00B7 0 destinations listed");
}

TEST(ProtectionPageGroups, BadRowsStayAsLogged) {
  Page p;
  std::vector<GuardStore::Row> rows;
  // One row for each second, all for one host. With the six rows added below, the log returns
  // 2,006 rows, more than the page asked for, and the page still groups all it is given.
  for (int i = 0; i < 2000; ++i) rows.push_back(row("same.example", 443, i));
  rows.push_back(row("<b>x</b>\u202E.example", 70000, 1));
  rows.push_back(row("neg.example", -1, 1));
  // The negative age puts this row 120 seconds after kNow, so it sorts as the newest.
  rows.push_back(row("future.example", 0, -120));
  // The top bit matches neither of the known categories, 1 and 2, so the text is made from the
  // reason: underscores become spaces and the first letter a capital.
  rows.push_back(row("bits.example", 443, 3, true, "no_such_reason", std::int64_t(1) << 63));
  const std::string longHost = std::string(10 * 1024, 'l') + ".example";
  rows.push_back(row(longHost, 443, 4));
  rows.push_back(row("ctl\x07\x1B[0m.example", 443, 5));
  p.log->rows = rows;
  auto& m = p.make();
  m.reload();
  p.queue.drain();
  ASSERT_EQ(m.groups().size(), 7u);
  EXPECT_EQ(m.groups()[0].host, "future.example");
  // An age in the future is shown as it is and not raised to zero.
  EXPECT_EQ(m.lastText(m.groups()[0]), "-120 sec. ago");
  const auto find = [&](std::string_view host) {
    return *std::find_if(m.groups().begin(), m.groups().end(), [&](const Group& g) { return g.host == host; });
  };
  EXPECT_EQ(find("same.example").count, 2000);
  // Markup, a text direction mark and a port above 65535 all pass through the grouping unchanged.
  EXPECT_EQ(MacProtectionPage::portsText(find("<b>x</b>\u202E.example")), "70000");
  EXPECT_EQ(MacProtectionPage::portsText(find("neg.example")), "-1");
  EXPECT_EQ(m.categoryText(find("bits.example")), "No such reason");
  EXPECT_EQ(find(longHost).count, 1) << "kept whole; the view elides it";
  EXPECT_EQ(find("ctl\x07\x1B[0m.example").count, 1);
  // The filter finds them as plain text.
  m.setFilter("\x1B[0m");
  // The escape character and the bracket are searched for literally, so just the one host matches.
  ASSERT_EQ(m.groups().size(), 1u);
  EXPECT_EQ(m.groups()[0].host, "ctl\x07\x1B[0m.example");
}

TEST(ProtectionPageSnapshot, RepliesThatAreNoSnapshotGiveNoneAndFirstPartyHostsAreHidden) {
  // The saved connection and the live source have to name the same bundle, or the source would not
  // find its tunnel.
  constexpr const char* kBundle = "com.sarnvpn.test.tunnel";
  // Balanced brackets, so the depth alone is what makes this reply unusual.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* name;
    std::string reply;
  } bad[] = {{"not JSON", "enabled: yes"},
             {"an array", "[{\"enabled\": true}]"},
             {"100,000 levels deep", deep},
             {"1 MiB, the control frame's whole size, of no document", std::string(1 << 20, '{')}};
  // Builds a page over the live source and a fake tunnel that gives the same reply to each
  // message. Returns the snapshot and the title by value, because the page is gone when the lambda
  // ends.
  const auto run = [&](std::optional<std::string> reply) {
    Page p;
    auto vpn = std::make_shared<testing::FakeVpnService>(p.queue);
    vpn->saved = {{"first", kBundle, "", "", nlohmann::json::object(), true}};
    // The tunnel has to count as connected, otherwise the reply would not be asked for and the bad
    // cases would pass for the wrong reason.
    vpn->statuses["first"] = {VpnStatus::connected, std::nullopt};
    vpn->reply = [reply](const std::string&, const std::string&) -> std::optional<Bytes> {
      if (!reply) return std::nullopt;
      return Bytes(reply->begin(), reply->end());
    };
    auto firstParty = std::make_shared<kit::FirstPartySet>();
    // This one entry also covers api.sarnvpn.example, as the last check of the test shows.
    firstParty->add("sarnvpn.example", true, kit::FirstPartySet::Source::brand);
    // This page does not use the helper's answering source; dropping it makes sure that no
    // snapshot can come from there.
    p.source.reset();
    auto page = std::make_unique<MacProtectionPage>(MacProtectionPage::Services{
        .queue = &p.queue,
        .log = p.log,
        .source = std::make_shared<FirstPartyFiltered>(std::make_shared<LiveGuardianSource>(vpn, vpn, kBundle),
                                                       [firstParty] { return firstParty; }),
        .center = &p.center,
        .firewall = &p.firewall,
        .store = [s = p.brand.store()] { return s; },
        .scoringEnabled = [] { return true; },
        .protectionName = "Shield+",
        .texts = &testing::englishTexts(),
        .now = [] { return kNow; }});
    page->appear();
    // The reply arrives through the queue, so the snapshot and the title are read after the drain.
    p.queue.drain();
    auto snap = page->snap();
    const auto title = page->titleLine();
    return std::make_pair(snap, title);
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const auto [snap, title] = run(c.reply);
    EXPECT_FALSE(snap);
    // Without a snapshot and without a protect-only firewall nothing is known to protect, so the
    // title says Off.
    EXPECT_EQ(title, "Shield+ \u00B7 Off");
  }
  kit::GuardianSnapshot good;
  good.enabled = true;
  good.recent = {kit::GuardianEvent{.host = "api.sarnvpn.example", .port = 443, .category = "malware"},
                 kit::GuardianEvent{.host = "evil.example", .port = 443, .category = "malware"}};
  // The snapshot goes out as JSON text and comes back through the same parsing as the bad replies,
  // which shows that those fail because of their content and not because of the setup.
  const auto [snap, title] = run(good.toJSON().dump());
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->recent.size(), 1u) << "the first-party host is gone before the page holds it";
  EXPECT_EQ(snap->recent[0].host, "evil.example");
  EXPECT_EQ(title, "Shield+ \u00B7 On");
}

TEST(ProtectionPageHeader, TruthTableOfTheTitleAndTheCount) {
  // The title is On when scoring is on, the switch is not stored as false, and there is a snapshot
  // or a protect-only firewall. The count is the firewall's 9 when it is protect-only and no
  // snapshot exists, and the centre's 4 otherwise. A switch holding the text "no" is not a stored
  // false, so it leaves the title On.
  const struct {
    const char* name;
    bool snapshot, protectOnly, scoring;
    std::optional<kit::Object> stored;
    std::string title;
    std::int64_t count;
  } cases[] = {
      {"nothing", false, false, true, std::nullopt, "Shield+ \u00B7 Off", 4},
      {"protect-only, switch absent", false, true, true, std::nullopt, "Shield+ \u00B7 On", 9},
      {"protect-only, switch off", false, true, true, kit::Object(false), "Shield+ \u00B7 Off", 9},
      {"protect-only, scoring off", false, true, false, std::nullopt, "Shield+ \u00B7 Off", 9},
      {"snapshot", true, false, true, std::nullopt, "Shield+ \u00B7 On", 4},
      {"snapshot and protect-only", true, true, true, std::nullopt, "Shield+ \u00B7 On", 4},
      {"snapshot, scoring off", true, false, false, std::nullopt, "Shield+ \u00B7 Off", 4},
      {"snapshot, switch a text", true, false, true, kit::Object("no"), "Shield+ \u00B7 On", 4},
      {"snapshot, switch off", true, false, true, kit::Object(false), "Shield+ \u00B7 Off", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p;
    p.scoring = c.scoring;
    p.center.setBlockedToday(4);
    p.firewall.set(c.protectOnly, 9);
    // Written through the brand's other store object, as another process would do it. No value
    // leaves the switch absent, which counts as on.
    p.brand.otherStore()->setObject(c.stored, kit::GuardianMessage::enabledKey);
    if (c.snapshot) p.source->current = kit::GuardianSnapshot();
    auto& m = p.make();
    m.appear();
    p.queue.drain();
    EXPECT_EQ(m.snap().has_value(), c.snapshot);
    EXPECT_EQ(m.titleLine(), c.title);
    EXPECT_EQ(m.blockedTodayCount(), c.count);
  }
  Page p;
  p.protectionName.reset();
  // Without a name for the protection there is no title, not even the On or Off part.
  EXPECT_EQ(p.make().titleLine(), "");
}

TEST(ProtectionPageAllow, StoresTheNormalisedHostSendsItAndReadsAllowed) {
  Page p;
  // The first literal is split because a hex escape takes in all the hex digits that follow, and
  // b, a and d are hex digits. The third host, "*.", has nothing left once it is normalised.
  p.log->rows = {row("Example.COM.", 443, 1), row("\x01" "bad", 443, 2), row("*.", 443, 3)};
  auto& m = p.make();
  m.reload();
  p.queue.drain();
  ASSERT_EQ(m.groups().size(), 3u);
  EXPECT_FALSE(m.isAllowed(m.groups()[0]));
  // Disconnected: stored, and "Allowed" after the reload all the same.
  m.allow(m.groups()[0]);
  p.queue.drain();
  // The rule is stored in lower case without the final dot, while the group keeps the host as it
  // was logged.
  EXPECT_EQ(userRules(p.brand.store().get()).allow, std::vector<std::string>{"example.com"});
  // The request goes out although this source has no snapshot to answer with.
  EXPECT_EQ(p.source->requests.back(), "guardian-rule:allow:example.com");
  // The logged "Example.COM." is normalised before it is looked up; compared as it stands, it
  // would not be found among the allowed hosts.
  EXPECT_TRUE(m.isAllowed(m.groups()[0]));
  // One stored rule gives one notification.
  EXPECT_EQ(p.notify.posts().size(), 1u);
  // A host with a control character, or one that normalises to nothing: nothing stored or sent.
  const auto sent = p.source->requests.size();
  m.allow(m.groups()[1]);
  m.allow(m.groups()[2]);
  p.queue.drain();
  EXPECT_EQ(p.source->requests.size(), sent);
  EXPECT_EQ(userRules(p.brand.store().get()).allow, std::vector<std::string>{"example.com"});
  // A snapshot in the answer is kept.
  kit::GuardianSnapshot s;
  s.allow = {"example.com"};
  // From here on the source answers with this snapshot, so the same Allow now brings one back for
  // the page to keep.
  p.source->current = s;
  m.allow(m.groups()[0]);
  p.queue.drain();
  ASSERT_TRUE(m.snap());
  EXPECT_EQ(m.snap()->allow, std::vector<std::string>{"example.com"});
}

TEST(ProtectionPageLife, AppearReadsThenReloadsEveryFiveSecondsUntilHidden) {
  Page p;
  auto& m = p.make();
  m.appear();
  p.queue.drain();
  // The snapshot request and the first log read both belong to appear; no time has to pass for
  // them.
  EXPECT_EQ(p.source->requests, std::vector<std::string>{"guardian-get"});
  EXPECT_EQ(p.log->limits.size(), 1u);
  // 4,999 ms and then 1 ms more reach the limit of 5 seconds exactly, which shows that the reload
  // comes neither early nor late.
  p.queue.advance(4999ms);
  EXPECT_EQ(p.log->limits.size(), 1u);
  p.queue.advance(1ms);
  EXPECT_EQ(p.log->limits.size(), 2u);
  p.queue.advance(10s);
  // Ten seconds add two reads to the two already made.
  EXPECT_EQ(p.log->limits.size(), 4u);
  EXPECT_EQ(p.source->requests.size(), 1u) << "the snapshot is asked for once";
  m.disappear();
  p.queue.advance(30s);
  EXPECT_EQ(p.log->limits.size(), 4u) << "no reload after the page is hidden";
  // The timer itself is gone, not merely ignored: nothing waits in the queue after the page is
  // hidden.
  EXPECT_EQ(p.queue.pending(), 0u);
}

TEST(ProtectionPageLife, TrafficRequestsFromTheNavigation) {
  Page p;
  // The request is made before the page exists, so the page has to find it when it appears and not
  // through a change signal.
  p.navigation.setProtectionTraffic(true);
  auto& m = p.make();
  int changes = 0;
  auto sub = m.changed().connect([&] { ++changes; });
  m.appear();
  // Checked before the drain, so the notification cannot come from the log or from the snapshot.
  EXPECT_GT(changes, 0) << "the segment is published before any answer comes";
  EXPECT_EQ(m.segment(), MacProtectionPage::Segment::traffic) << "arriving from the home page's link";
  EXPECT_TRUE(p.navigation.protectionTraffic()) << "cleared after the turn that made the page";
  p.queue.drain();
  EXPECT_FALSE(p.navigation.protectionTraffic());
  // Arriving with the request opens Traffic for the first time and does not count as a fresh
  // panel.
  EXPECT_EQ(m.trafficIdentity(), 0);
  p.navigation.setProtectionTraffic(true);
  EXPECT_EQ(m.trafficIdentity(), 1) << "a request while Traffic shows makes a fresh panel";
  // Once the page is showing, a request is taken and cleared within the call, without waiting for
  // the queue as the first one did.
  EXPECT_FALSE(p.navigation.protectionTraffic());
  m.setSegment(MacProtectionPage::Segment::blocked);
  EXPECT_EQ(m.trafficIdentity(), 1) << "the picker leaves the counter";
  p.navigation.setProtectionTraffic(false);
  // Writing false is not a request, so neither the counter nor the panel changes.
  EXPECT_EQ(m.trafficIdentity(), 1);
}

TEST(ProtectionPageLife, ANewMergeInTheCentreReloadsTheLog) {
  Page p;
  auto& m = p.make();
  m.appear();
  p.queue.drain();
  const auto reads = p.log->limits.size();
  p.center.setBlockedToday(3);  // a change without a new revision
  EXPECT_EQ(p.log->limits.size(), reads);
  // The count follows the centre directly, with no reload of the log needed.
  EXPECT_EQ(m.blockedTodayCount(), 3);
  p.center.merged();
  // A merge raises the centre's revision, and the page starts the read at once, before the queue
  // is drained.
  EXPECT_EQ(p.log->limits.size(), reads + 1);
  m.disappear();
  p.center.merged();
  EXPECT_EQ(p.log->limits.size(), reads + 1) << "hidden: nothing reloads";
}

TEST(ProtectionPageRules, TheRulesSheetSharesThePagesSnapshotBothWaysAndStartsWithTheStoredMask) {
  Page p;
  kit::GuardianSnapshot first;
  first.allow = {"first.example"};
  p.source->current = first;
  // Bit 20 lies outside the 16 bits of categories and has to be masked away, which leaves 0x0005.
  p.brand.store()->setInteger((std::int64_t(1) << 20) | 0x0005, kit::GuardianMessage::categoriesOffKey);
  p.log->rows = {row("second.example", 443, 1)};
  auto& m = p.make();
  m.appear();
  p.queue.drain();
  ASSERT_TRUE(m.snap());
  EXPECT_EQ(m.rulesOffMask(), 0x0005) << "the store's low 16 bits";

  // The model of the sheet gets the page's own binding, so a snapshot set by either of them is
  // seen by both.
  RulesPageModel rules({.store = [s = p.brand.store()] { return s; },
                        .notify = &p.notify,
                        .source = p.source,
                        .categories = [] { return std::map<std::string, int>{{"phishing", 1}, {"malware", 2}}; },
                        .texts = &testing::englishTexts()},
                       m.snapBinding());
  EXPECT_TRUE(rules.snapshotBound()) << "the sheet opens on the page's snapshot";
  // The store has no rule for first.example, so the list can come from the shared snapshot alone.
  EXPECT_EQ(rules.ruleLists().allow, std::vector<std::string>{"first.example"});

  // A rule changed in the sheet: its answer becomes the page's snapshot, and the page hears it.
  kit::GuardianSnapshot fromSheet;
  fromSheet.deny = {"bad.example"};
  p.source->current = fromSheet;
  int changes = 0;
  // Counts the page's notifications from here on; the rule is then applied in the sheet, not on
  // the page.
  auto sub = m.changed().connect([&] { ++changes; });
  rules.applyRule(kit::GuardianMessage::deny, "bad.example");
  p.queue.drain();
  ASSERT_TRUE(m.snap());
  EXPECT_EQ(m.snap()->deny, std::vector<std::string>{"bad.example"});
  EXPECT_GT(changes, 0);

  // Allow on the page: its answer reaches the open sheet.
  kit::GuardianSnapshot fromPage;
  fromPage.allow = {"second.example"};
  p.source->current = fromPage;
  m.allow(m.groups()[0]);
  // The answer goes to the page's request, and the sheet sees it without asking anything itself.
  p.queue.drain();
  EXPECT_EQ(rules.ruleLists().allow, std::vector<std::string>{"second.example"});

  // The page's snapshot going away (the tunnel went) leaves the sheet on the store.
  Page q;
  // This second page has a source without a snapshot, so both the sheet and the mask fall back on
  // the store.
  q.brand.store()->setInteger(0x0002, kit::GuardianMessage::categoriesOffKey);
  auto& n = q.make();
  n.appear();
  q.queue.drain();
  RulesPageModel unbound({.store = [s = q.brand.store()] { return s; }}, n.snapBinding());
  EXPECT_FALSE(unbound.snapshotBound());
  EXPECT_EQ(n.rulesOffMask(), 0x0002);
  Page none;
  // A page given nothing but a queue can still be asked for the mask and answers 0.
  EXPECT_EQ(MacProtectionPage({.queue = &none.queue}).rulesOffMask(), 0) << "no store";
}

TEST(ProtectionPageLife, RulesAnnouncedElsewhereReloadWhileShownOnly) {
  Page p;
  p.log->rows = {row("other.example", 443, 1)};
  auto& m = p.make();
  m.appear();
  p.queue.drain();
  ASSERT_EQ(m.groups().size(), 1u);
  EXPECT_FALSE(m.isAllowed(m.groups()[0]));
  const auto reads = p.log->limits.size();
  // Another process allows the host; its notification alone (no timer) refreshes the page.
  ASSERT_TRUE(setUserRule(p.brand.otherStore().get(), nullptr, "other.example", kit::GuardianMessage::allow, kNow));
  // The rule above was written with a null notifier, so this delivery is the one thing that can
  // tell the page about it; manual time does not move either.
  p.notify.deliverFromElsewhere(firewall::notifications::protect);
  p.queue.drain();
  EXPECT_EQ(p.log->limits.size(), reads + 1);
  EXPECT_TRUE(m.isAllowed(m.groups()[0]));
  // Another notification from the same place, to show that the page listens for one name and not
  // for all.
  p.notify.deliverFromElsewhere("com.sarnvpn.firewall.flows");
  p.queue.drain();
  EXPECT_EQ(p.log->limits.size(), reads + 1) << "other names are not heard";
  m.disappear();
  p.notify.deliverFromElsewhere(firewall::notifications::protect);
  p.queue.drain();
  EXPECT_EQ(p.log->limits.size(), reads + 1) << "hidden: nothing reloads";
}

// Drains the queue until `pred` holds, for a generous while; the log and the notifications work on
// threads of their own.
template <typename Pred>
bool until(testing::ManualMainQueue& queue, Pred pred) {
  // Real time, because the other threads do not follow the manual clock. The drain runs work that
  // is ready and does not move manual time, so no timed reload can make the condition true.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    queue.drain();
    if (pred()) return true;
    // A short pause leaves the watching threads time to post their work to the queue.
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(ProtectionPageFiles, TheLogFileTheSharedStoreAndTheProtectNotificationForReal) {
  testing::RulesBrand brand;
  platform::testing::TempDir logFolder("sarn-protection-log");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the store opens the file.
  std::ofstream(logFolder.path() / std::string(LiveGuardStore::kFileName))
      << LiveGuardStore::encode({row("Tracker.Example.", 443, 30), row("Tracker.Example.", 80, 60),
                                 row("other.example", 443, 90), row("seen.example", 443, 10, false)});
  testing::ManualMainQueue queue;
  LiveGuardStore::Options options;
  options.folder = logFolder.path();
  // No scores and an empty first-party set, so neither of them has a say in which rows the page
  // gets.
  options.scores = [] { return kit::GuardianScoreCache{}; };
  options.firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); };
  auto log = std::make_shared<LiveGuardStore>(queue, std::move(options));

  // The page's centre, and one that stands for the filter in another process.
  auto center = platform::linux_impl::InotifyNotifyCenter::create(brand.dir());
  ASSERT_TRUE(center) << center.error;
  (*center.value)->startThread();
  auto filter = platform::linux_impl::InotifyNotifyCenter::create(brand.dir());
  ASSERT_TRUE(filter) << filter.error;
  // Counted up on the notification thread and read on the test's thread, hence atomic.
  std::atomic<int> heard = 0;
  // The observation has to be kept for as long as the test wants to hear. It is declared after the
  // counter and therefore ends before the counter is gone.
  auto observation = (*filter.value)->observe(firewall::notifications::protect, [&] { ++heard; });
  (*filter.value)->startThread();

  // Has no guardian source, so the allowed hosts in this test come from the shared store alone.
  MacProtectionPage page({.queue = &queue,
                          .log = log,
                          .store = [s = brand.store()] { return s; },
                          .notify = center.value->get(),
                          .categories = [] { return std::map<std::string, int>{{"malware", 2}}; },
                          .protectionName = "Shield+",
                          .texts = &testing::englishTexts(),
                          .now = [] { return kNow; }});
  page.appear();
  // seen.example was noticed but not refused, so two groups remain: the tracker, whose newest row
  // is 30 seconds old, and then other.example at 90.
  ASSERT_TRUE(until(queue, [&] { return page.groups().size() == 2; }));
  // Refers into the page's list and is last used by the allow call below. After that the reload
  // may replace the list, so the checks fetch the groups again.
  const auto& tracker = page.groups()[0];
  EXPECT_EQ(tracker.host, "Tracker.Example.");
  EXPECT_EQ(MacProtectionPage::portsText(tracker), "80, 443");
  EXPECT_EQ(page.lastText(tracker), "30 sec. ago");

  // Allow writes the rules to the shared file and the other process hears it.
  page.allow(tracker);
  // Waits for both effects, since the other process and the page hear of the change on separate
  // threads and in no fixed order.
  ASSERT_TRUE(until(queue, [&] { return heard.load() >= 1 && page.isAllowed(page.groups()[0]); }));
  EXPECT_EQ(userRules(brand.otherStore().get()).allow, std::vector<std::string>{"tracker.example"});

  // A rule written by another process reaches the page through the shared directory alone: the
  // page's clock never moves, so no timed reload runs.
  auto poster = platform::linux_impl::InotifyNotifyCenter::create(brand.dir());
  // A third centre, separate from the page's own, so the news has to travel through the shared
  // directory.
  ASSERT_TRUE(poster) << poster.error;
  ASSERT_TRUE(setUserRule(brand.otherStore().get(), poster.value->get(), "other.example", kit::GuardianMessage::allow, kNow));
  // other.example is the older of the two groups and therefore stands at index 1.
  ASSERT_TRUE(until(queue, [&] { return page.groups().size() == 2 && page.isAllowed(page.groups()[1]); }));
  // Ends the page's listening and its timer before the centres, the log and the queue go away.
  page.disappear();
}

}  // namespace
}  // namespace sarn::app
