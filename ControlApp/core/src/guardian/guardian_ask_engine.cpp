/*
 * Turns gathered traffic facts into a written answer to one of five fixed questions: sentences
 * and, for some questions, toned lines. The entry point picks a builder, or says checking is still
 * going on when there are no flows. The overview runs the blocked, world and unusual builders in a
 * shorter form and joins their sentences, which is why those take a standalone flag. Scores are
 * read from the cache into a list parallel to the flows, so file-local builders match the two by
 * index. Answers are worded and formatted through the services in the context, which must
 * therefore be set.
 */
#include <sarnvpn/guardian/guardian_ask_engine.hpp>

#include <sarnvpn/connection/client_id.hpp>
#include <sarnvpn/guardian/guardian_facts.hpp>
#include <sarnvpn/guardian/guardian_labels.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/shell/byte_count_formatter.hpp>
#include <sarnvpn/shell/ui_language.hpp>

#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

namespace sarn::app {
namespace {

using Tone = GuardianAnswer::Line::Tone;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Adds with the result pinned to the 64-bit range. Overflow needs two operands of the same sign,
// so the sign of b alone tells which end was passed: kMax + 1 stays kMax, kMin + -1 stays kMin.
// Plain signed addition would be undefined there, and a wrapped total would sort the busiest entry
// last.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

// A flow's connections; none reported (0, or a nonsensical negative count) counts as one.
std::int64_t connectionsOf(const kit::GuardianFlow& flow) { return flow.connections > 0 ? flow.connections : 1; }

// Touches only a to z, so the result does not depend on the C locale and bytes outside ASCII pass
// through unchanged.
std::string upperASCII(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The locale's name of a region code, else the code itself.
std::string countryName(const std::string& code, const kit::Localizer& texts) {
  return texts.knownRegionName(code).value_or(code);
}

// A negative count is shown as zero; cast straight to unsigned, -1 would read as some 18 exabytes.
std::string bytesText(std::int64_t bytes) {
  return ByteCountFormatter::string(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)),
                                    ByteCountFormatter::CountStyle::file);
}

// Each builder begins here, so an answer has its id and question before any sentence is added. A
// generator in the context lets the caller choose the ids.
GuardianAnswer start(GuardianQuestion question, const GuardianAskEngine::Context& context) {
  GuardianAnswer answer;
  answer.id = context.newId ? context.newId() : GuardianAskEngine::randomId();
  answer.question = question;
  return answer;
}

// Serves two cases: no flows at all, and a standalone world answer in which no flow has a country
// code.
std::string stillChecking(const GuardianAskEngine::Context& context) {
  return context.texts->localized("ask_still_checking",
                                  "%@ is still checking; connect for a few minutes and ask again.",
                                  {context.displayName});
}

// Absent flows read as an empty list, so callers can loop without a check. When flows are present
// the reference points into facts, which must outlive it.
const std::vector<kit::GuardianFlow>& flowsOf(const GuardianAskFacts& facts) {
  return facts.flows ? facts.flows->flows : kit::GuardianFlows::empty().flows;
}

// Whether any port the destination's facts could file under plain HTTP is one: most flows have
// none, and skipping their facts keeps an overview of thousands of flows cheap.
bool mayCarryPlainHTTP(const kit::GuardianFlow& flow) {
  const auto http = [](std::int64_t port, bool udp) { return guardian_protocol::classify(port, udp) == GuardianProtocol::http; };
  for (const auto& [port, bytes] : flow.portBytes)
    if (http(port, false)) return true;
  for (const auto& [port, bytes] : flow.udpPortBytes)
    if (http(port, true)) return true;
  // Flows with empty byte maps still get a test here, on their first listed port taken as TCP, or
  // on 443 when none is listed.
  return http(flow.ports.empty() ? 443 : flow.ports.front(), false);
}

// The English text is both lookup key and fallback, so editing such a literal also changes the key
// its translations are found under.
std::string localizedSame(const kit::Localizer& texts, std::string_view english) {
  return texts.localized(english, english);
}

// Each flow's cached score (null: none), in flow order: looked up once per answer, however many
// of its parts read them.
using Scores = std::vector<const kit::GuardianScore*>;

// A flow without a score keeps its place as a null entry: the builders pair scores[i] with
// flows[i], and skipping one would shift all later scores to the wrong flow. The pointers come
// from facts.cache, so use them only while facts is alive and unchanged.
Scores scoresOf(const GuardianAskFacts& facts) {
  Scores out;
  const auto& flows = flowsOf(facts);
  out.reserve(flows.size());
  for (const auto& flow : flows) out.push_back(facts.cache.score(flow.host));
  return out;
}

// Declared early because public methods further up call these. The scores passed in must be
// scoresOf() of the same facts, since they are indexed by flow position without a bounds check.
std::vector<GuardianAskEngine::Group> groupsFrom(const GuardianAskFacts& facts, const Scores& scores,
                                                 const kit::Localizer& texts);
GuardianAnswer unusualFrom(const GuardianAskFacts& facts, const Scores& scores, bool standalone,
                           const GuardianAskEngine::Context& context);
GuardianAnswer worldFrom(const GuardianAskFacts& facts, const Scores& scores, bool standalone,
                         const GuardianAskEngine::Context& context);

}  // namespace

// guardianQuestionFromRaw() compares against these strings, so changing one also changes what it
// recognises. A value outside the enum falls past the switch and reads as "overview".
std::string_view guardianQuestionRaw(GuardianQuestion question) {
  switch (question) {
    case GuardianQuestion::overview: return "overview";
    case GuardianQuestion::unusual: return "unusual";
    case GuardianQuestion::blocked: return "blocked";
    case GuardianQuestion::world: return "world";
    case GuardianQuestion::data: return "data";
  }
  return "overview";
}

// Searches by way of guardianQuestionRaw(), so the two directions cannot drift apart; a question
// left out of kGuardianQuestions would not be recognised. The match is exact: "world" is found,
// "World" gives nullopt.
std::optional<GuardianQuestion> guardianQuestionFromRaw(std::string_view raw) {
  for (const auto question : kGuardianQuestions)
    if (guardianQuestionRaw(question) == raw) return question;
  return std::nullopt;
}

std::string guardianQuestionTitle(GuardianQuestion question, const kit::Localizer& texts) {
  switch (question) {
    case GuardianQuestion::overview:
      // The English UI gets the computer wording directly, without a lookup. Other languages find
      // their translation under the phone wording, so that literal has to stay as the key.
      if (usesEnglishUI(texts)) return "What is my computer talking to?";
      return localizedSame(texts, "What is my phone talking to?");
    case GuardianQuestion::unusual: return localizedSame(texts, "Anything unusual?");
    case GuardianQuestion::blocked: return localizedSame(texts, "What did you block today?");
    case GuardianQuestion::world: return localizedSame(texts, "Where in the world?");
    case GuardianQuestion::data: return localizedSame(texts, "What uses the most data?");
  }
  return {};
}

std::string_view guardianToneName(Tone tone) {
  switch (tone) {
    case Tone::red: return "red";
    case Tone::orange: return "orange";
    case Tone::purple: return "purple";
    case Tone::blue: return "blue";
  }
  return "blue";
}

// Builds an upper-case version 4 UUID: 16 random bytes, two fixed bit fields, then hex digits with
// hyphens.
std::string GuardianAskEngine::randomId() {
  std::array<std::uint8_t, 16> b{};
  // On failure the whole array is replaced, so a partly filled buffer is not used.
  if (!ClientID::secureRandom(b)) b = ClientID::randomUUID();
  // Keeps the low four bits and sets the high four: 0xA7 becomes 0x47, so the third group starts
  // with 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF, so the fourth
  // group starts with 8, 9, A or B.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; 32 digits and
    // four hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0f];
  }
  return id;
}

// For callers without a score list. overviewAnswer() goes to groupsFrom() directly, to reuse the
// list it already has.
std::vector<GuardianAskEngine::Group> GuardianAskEngine::groups(const GuardianAskFacts& facts,
                                                                const kit::Localizer& texts) {
  return groupsFrom(facts, scoresOf(facts), texts);
}

namespace {

// Merges flows with the same group name and returns the groups with the most bytes first. Flows A
// with 5 bytes, B with 9 and A with 6 give A 11, then B 9.
std::vector<GuardianAskEngine::Group> groupsFrom(const GuardianAskFacts& facts, const Scores& scores,
                                                 const kit::Localizer& texts) {
  using Group = GuardianAskEngine::Group;
  std::vector<Group> out;
  // Group name to position in out. Positions survive the growth of the vector, where pointers
  // would not, but they hold only until the erase and sort after the loop.
  std::unordered_map<std::string, std::size_t> slot;
  const auto& flows = flowsOf(facts);
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const auto& flow = flows[i];
    const auto* score = scores[i];
    auto name = GuardianAskEngine::groupName(flow, score);
    // out.size() is the position a new group is about to take. The name is passed as an lvalue so
    // the map copies it, leaving it intact for the move into the new group.
    const auto [it, fresh] = slot.try_emplace(name, out.size());
    if (fresh) out.push_back(Group{.name = std::move(name), .bytes = 0, .words = {}});
    auto& group = out[it->second];
    group.bytes = saturatingAdd(group.bytes, flow.totalBytes());
    // A group shows at most two different kind labels, those met first in flow order. Flows
    // without a score still add their bytes but no label.
    if (score && group.words.size() < 2) {
      if (auto label = guardianOrgKindLabel(score->cls, texts);
          label && std::find(group.words.begin(), group.words.end(), *label) == group.words.end())
        group.words.push_back(std::move(*label));
    }
  }
  // Has to wait until all flows are merged: a later flow can still bring bytes to an empty group,
  // and erasing earlier would invalidate the positions in slot.
  std::erase_if(out, [](const Group& g) { return g.bytes <= 0; });
  // Stable, so groups with equal bytes stay in flow order and the same facts give the same answer
  // each time.
  std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) { return a.bytes > b.bytes; });
  return out;
}

}  // namespace

// With no flows each question gets the same single sentence and no lines, so the builders below it
// start from at least one flow.
GuardianAnswer GuardianAskEngine::answer(GuardianQuestion question, const GuardianAskFacts& facts,
                                         const Context& context) {
  if (!facts.flows || facts.flows->flows.empty()) {
    auto answer = start(question, context);
    answer.sentences.push_back(stillChecking(context));
    return answer;
  }
  switch (question) {
    case GuardianQuestion::overview: return overviewAnswer(facts, context);
    case GuardianQuestion::unusual: return unusualAnswer(facts, true, context);
    case GuardianQuestion::blocked: return blockedAnswer(facts, true, context);
    case GuardianQuestion::world: return worldAnswer(facts, true, context);
    case GuardianQuestion::data: return dataAnswer(facts, context);
  }
  return overviewAnswer(facts, context);
}

// Sentences come in a fixed order: window and number of places, largest groups, plain HTTP, heavy
// uploads, then the blocked, world and unusual parts. Each one after the first appears only if it
// has something to report.
GuardianAnswer GuardianAskEngine::overviewAnswer(const GuardianAskFacts& facts, const Context& context) {
  const auto& texts = *context.texts;
  const auto& formats = *context.formats;
  auto answer = start(GuardianQuestion::overview, context);
  const auto& flows = flowsOf(facts);

  const auto since = facts.flows ? facts.flows->sinceSecs : 0;
  // The window is worded as at least a minute, so 5 seconds, zero or a negative value all read as
  // 60 seconds.
  const auto window = formats.duration(std::max<std::int64_t>(since, 60));
  // Numbers reach the localizer as finished text, even where the pattern says %lld, so their
  // digits and separators come from formats.
  const auto count = formats.integer(static_cast<std::int64_t>(flows.size()));
  answer.sentences.push_back(
      context.english ? kit::Localizer::format("In the last %1$@ your computer talked to %2$lld places.", {window, count})
                      : texts.localized("ask_overview_count", "In the last %1$@ your phone talked to %2$lld places.",
                                        {window, count}));

  const auto scores = scoresOf(facts);
  std::vector<std::string> labels;
  // The groups arrive sorted by bytes, so stopping at four labels keeps the four largest.
  for (const auto& group : groupsFrom(facts, scores, texts)) {
    if (labels.size() == 4) break;
    labels.push_back(group.words.empty() ? group.name : group.name + " (" + formats.listAnd(group.words) + ")");
  }
  if (!labels.empty()) answer.sentences.push_back(texts.localized("ask_overview_mostly", "Most of it is %@.", {formats.listAnd(labels)}));

  // Per-destination facts, one per flow in order: the same as the traffic screens build.
  std::int64_t plain = 0;
  bool anyPlain = false;
  int heavy = 0;
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const auto& flow = flows[i];
    if (!mayCarryPlainHTTP(flow)) continue;
    const GuardianFlowFacts fact(flow, scores[i]);
    const auto& http = fact.protocols()[guardian_protocol::index(GuardianProtocol::http)];
    // The full facts decide: a flow can pass the quick port test and still have no bytes counted
    // under HTTP.
    if (http && *http > 0) {
      anyPlain = true;
      // The sentence counts connections, not destinations: a flow with 12 adds 12, one that
      // reports none adds 1.
      plain = saturatingAdd(plain, connectionsOf(flow));
    }
  }
  if (anyPlain)
    answer.sentences.push_back(texts.localized(
        "ask_http", "%1$lld went without encryption (plain HTTP); %2$@'s tunnel still covers them to the exit.",
        {formats.integer(plain), context.displayName}));
  for (const auto& flow : flows) {
    // At most two uploads are named, the first two found in flow order, not the two largest.
    if (heavy == 2) break;
    // sent > 3 × received (none received counting as one), in 128 bits so no counter wraps.
    const __int128 sent = flow.bytesUp;
    const __int128 received = flow.bytesDown > 0 ? flow.bytesDown : 1;
    // Both tests are strict. With nothing received, 4 bytes sent would already pass the ratio, so
    // the floor of 1 MiB keeps tiny exchanges out. With 1,000,000 bytes received, 3,000,000 sent
    // does not qualify and 3,000,001 does.
    if (sent > 3 * received && sent > 1048576) {
      ++heavy;
      answer.sentences.push_back(texts.localized("ask_upload_heavy", "%1$@ sent more than it received (%2$@ up).",
                                                 {flow.host, bytesText(flow.bytesUp)}));
    }
  }

  // Built with standalone off, so a part that finds nothing adds nothing. Each part also takes an
  // id through start(), so one overview draws four ids and keeps the first; a caller's generator
  // sees all four calls.
  auto blocked = blockedAnswer(facts, false, context);
  auto world = worldFrom(facts, scores, false, context);
  auto unusual = unusualFrom(facts, scores, false, context);
  for (auto* part : {&blocked, &world, &unusual})
    for (auto& sentence : part->sentences) answer.sentences.push_back(std::move(sentence));
  // Only the unusual part has lines to hand over: the other two return before building theirs when
  // standalone is off.
  answer.lines = std::move(unusual.lines);
  return answer;
}

GuardianAnswer GuardianAskEngine::unusualAnswer(const GuardianAskFacts& facts, bool standalone,
                                                const Context& context) {
  return unusualFrom(facts, scoresOf(facts), standalone, context);
}

namespace {

// Picks flows marked unusual or with a "blocked" or "suspicious" verdict, then describes the first
// five in flow order. The sentence gives the full number: with seven picked it says 7 and five
// lines follow.
GuardianAnswer unusualFrom(const GuardianAskFacts& facts, const Scores& scores, bool standalone,
                           const GuardianAskEngine::Context& context) {
  const auto& texts = *context.texts;
  auto answer = start(GuardianQuestion::unusual, context);
  // Borrowed pointers, good only while facts lives. score is null for a flow without a cached
  // score, hence the checks before each use below.
  struct Candidate {
    const kit::GuardianFlow* flow;
    const kit::GuardianScore* score;
  };
  std::vector<Candidate> candidates;
  const auto& flows = flowsOf(facts);
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const auto& flow = flows[i];
    const auto* score = scores[i];
    if (flow.unusual || (score && (score->verdict == "blocked" || score->verdict == "suspicious")))
      candidates.push_back({&flow, score});
  }
  if (candidates.empty()) {
    if (standalone) answer.sentences.push_back(localizedSame(texts, "Nothing looks unusual."));
    return answer;
  }
  answer.sentences.push_back(texts.localized("ask_unusual_count", "%lld looks unusual:",
                                             {context.formats->integer(static_cast<std::int64_t>(candidates.size()))}));
  for (std::size_t i = 0; i < candidates.size() && i < 5; ++i) {
    const auto& flow = *candidates[i].flow;
    const auto* score = candidates[i].score;
    // Entries are optional because guardianOrgKindLabel() may have no label to give;
    // guardianJoinedParts() receives them in the order they are added here.
    std::vector<std::optional<std::string>> words;
    if (score && score->isRare()) words.push_back(localizedSame(texts, "Rare"));
    if (flow.unusual) words.push_back(localizedSame(texts, "Unusual"));
    if (score && score->label && !score->label->empty()) words.push_back(*score->label);
    if (score && score->cc && !score->cc->empty()) words.push_back(countryName(*score->cc, texts));
    if (score) words.push_back(guardianOrgKindLabel(score->cls, texts));
    // One port other than 80 and 443 is enough to show the whole list: 443 and 8443 give "443,
    // 8443". A flow with only 80 and 443, or with no ports, gets no port text.
    if (std::any_of(flow.ports.begin(), flow.ports.end(), [](std::int64_t p) { return p != 80 && p != 443; })) {
      std::string ports;
      for (const auto port : flow.ports) {
        if (!ports.empty()) ports += ", ";
        ports += std::to_string(port);
      }
      words.push_back(texts.localized("ask_port", "port %@", {ports}));
    }
    // Either source is enough: a positive count on the flow, or the score's verdict.
    const bool blocked = flow.blocked > 0 || (score && score->verdict == "blocked");
    words.push_back(localizedSame(texts, blocked ? "Blocked" : "Not blocked"));
    // The strongest sign wins, so a suspicious flow that was also blocked is red. Purple is left
    // for flows picked only because they are marked unusual.
    const Tone tone = blocked ? Tone::red : score && score->verdict == "suspicious" ? Tone::orange : Tone::purple;
    answer.lines.push_back({.host = flow.host, .text = guardianJoinedParts(words), .tone = tone});
  }
  return answer;
}

}  // namespace

// Works from refusedToday rather than the flows, and checks no dates: whoever fills the facts must
// already have limited the rows to today. The counts are always built; the host lines only when
// standalone.
GuardianAnswer GuardianAskEngine::blockedAnswer(const GuardianAskFacts& facts, bool standalone,
                                                const Context& context) {
  const auto& texts = *context.texts;
  auto answer = start(GuardianQuestion::blocked, context);
  const auto& rows = facts.refusedToday;
  if (rows.empty()) {
    if (standalone) answer.sentences.push_back(localizedSame(texts, "Nothing was blocked today."));
    return answer;
  }
  // One lookup per distinct reason: the profile store reads the settings each time.
  std::unordered_map<std::string, bool> isProfile;
  std::int64_t threats = 0, profiles = 0;
  for (const auto& row : rows) {
    // Entries start as false, so without an isProfile callback each reason counts as a threat. The
    // callback runs only for a reason not met before.
    auto [it, fresh] = isProfile.try_emplace(row.reason, false);
    if (fresh && context.isProfile) it->second = context.isProfile(row.reason);
    // The conditional yields the counter itself, not a copy, so ++ updates it. Rows are counted,
    // not hosts: three refusals of one host add three.
    ++(it->second ? profiles : threats);
  }
  const auto& formats = *context.formats;
  if (threats > 0)
    answer.sentences.push_back(texts.localized("ask_blocked_threats",
                                               "%lld connections to known threats were blocked today.",
                                               {formats.integer(threats)}));
  if (profiles > 0)
    answer.sentences.push_back(
        texts.localized("ask_blocked_profiles", "%lld were blocked by your profiles.", {formats.integer(profiles)}));
  if (!standalone) return answer;
  // Views into the hosts held by rows, which does not change during the loop.
  std::vector<std::string_view> seen;
  for (const auto& row : rows) {
    if (answer.lines.size() == 8) break;
    // The first row for a host supplies the reason and time shown. Later ones are skipped, so ten
    // refusals of one host use one of the eight lines.
    if (std::find(seen.begin(), seen.end(), row.host) != seen.end()) continue;
    seen.push_back(row.host);
    const std::array<std::optional<std::string>, 2> parts = {
        guardianReasonText(static_cast<std::uint64_t>(row.bits), row.reason, context.categories, texts),
        formats.relative(row.ts, context.now)};
    answer.lines.push_back({.host = row.host, .text = guardianJoinedParts(parts), .tone = Tone::red});
  }
  return answer;
}

GuardianAnswer GuardianAskEngine::worldAnswer(const GuardianAskFacts& facts, bool standalone,
                                              const Context& context) {
  return worldFrom(facts, scoresOf(facts), standalone, context);
}

namespace {

// Ranks countries by number of connections. Flows without a country code are left out of the total
// as well, so shares are taken among the located connections only.
GuardianAnswer worldFrom(const GuardianAskFacts& facts, const Scores& scores, bool standalone,
                         const GuardianAskEngine::Context& context) {
  const auto& texts = *context.texts;
  const auto& formats = *context.formats;
  auto answer = start(GuardianQuestion::world, context);
  struct Tally {
    std::string code;
    std::int64_t connections = 0;
  };
  std::vector<Tally> ranked;
  std::unordered_map<std::string, std::size_t> slot;
  std::int64_t total = 0;
  const auto& flows = flowsOf(facts);
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const auto& flow = flows[i];
    const auto* score = scores[i];
    const auto& cc = score && score->cc ? score->cc : flow.cc;
    if (!cc || cc->empty()) continue;
    // Upper-cased before the lookup, so "us" and "US" share one tally.
    auto code = upperASCII(*cc);
    const auto [it, fresh] = slot.try_emplace(code, ranked.size());
    if (fresh) ranked.push_back({std::move(code), 0});
    auto& tally = ranked[it->second];
    tally.connections = saturatingAdd(tally.connections, connectionsOf(flow));
    total = saturatingAdd(total, connectionsOf(flow));
  }
  if (ranked.empty()) {
    if (standalone) answer.sentences.push_back(stillChecking(context));
    return answer;
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Tally& a, const Tally& b) { return a.connections > b.connections; });

  std::vector<std::string> mostly;
  // Names up to two countries with at least a tenth of the connections each: out of 85, 9 and 6,
  // only the first. total is at least 1 here, because each tallied flow adds one or more. The
  // ranking is descending, so if the first falls short the second does too, and mostly is always a
  // leading run of ranked.
  for (std::size_t i = 0; i < ranked.size() && i < 2; ++i)
    if (static_cast<double>(ranked[i].connections) / static_cast<double>(total) >= 0.1)
      mostly.push_back(countryName(ranked[i].code, texts));
  if (!mostly.empty())
    answer.sentences.push_back(texts.localized("ask_world_mostly", "Mostly %@.", {formats.listAnd(mostly)}));
  const std::size_t further = standalone ? 6 : 2;
  // Carries on right after the named countries, which works only because they are the first
  // entries of ranked. With one named, the overview form adds sentences for the second and third;
  // the standalone form goes up to six further.
  for (std::size_t i = mostly.size(); i < ranked.size() && i < mostly.size() + further; ++i)
    answer.sentences.push_back(texts.localized("ask_world_few", "%1$lld connections to %2$@.",
                                               {formats.integer(ranked[i].connections),
                                                countryName(ranked[i].code, texts)}));
  if (!standalone) return answer;
  // The lines start again from the top of the ranking, so countries already named in the sentences
  // appear here too, with their counts.
  for (std::size_t i = 0; i < ranked.size() && i < 8; ++i) {
    const auto& tally = ranked[i];
    std::string text = guardianFlagEmoji(tally.code).value_or("");
    text += " ";
    text += countryName(tally.code, texts);
    text += kGuardianSeparator;
    text += texts.localized("guardian_flow_connections", "%lld connections", {formats.integer(tally.connections)});
    // host stays empty because the line stands for a country, not for one destination.
    answer.lines.push_back({.host = {}, .text = std::move(text), .tone = Tone::blue});
  }
  return answer;
}

}  // namespace

// Relies on groups() returning the largest first, so the first six are the ones to show. The lines
// carry no host, since a group can join several destinations.
GuardianAnswer GuardianAskEngine::dataAnswer(const GuardianAskFacts& facts, const Context& context) {
  const auto& texts = *context.texts;
  auto answer = start(GuardianQuestion::data, context);
  answer.sentences.push_back(localizedSame(texts, "Most data went to:"));
  const auto all = groups(facts, texts);
  for (std::size_t i = 0; i < all.size() && i < 6; ++i)
    answer.lines.push_back({.host = {},
                            .text = all[i].name + std::string(kGuardianSeparator) + bytesText(all[i].bytes),
                            .tone = Tone::blue});
  return answer;
}

}  // namespace sarn::app
