/*
 * Presents one notice, with its score if there is one, and lets the user trust or block its host.
 * The notice and score are set at construction, and the texts are worked out from them on each
 * call. Whether the host is trusted or blocked is not kept here but read from the stored rules
 * each time. So apply() writes the rule first, then sends it, and announces the change when the
 * reply comes.
 */
#include <sarnvpn/guardian_home/notice_detail_model.hpp>

#include <sarnvpn/guardian/guardian_labels.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/shell/ui_language.hpp>

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <algorithm>

namespace sarn::app {
namespace {

using kit::GuardianMessage;

bool holds(const std::vector<std::string>& list, const std::string& host) {
  // An empty host never matches, even if the list holds an empty entry.
  return !host.empty() && std::find(list.begin(), list.end(), host) != list.end();
}

}  // namespace

NoticeDetailModel::NoticeDetailModel(NoticeDetailServices services, GuardianNotice notice,
                                     std::optional<kit::GuardianScore> score)
    : s_(std::move(services)), notice_(std::move(notice)), score_(std::move(score)) {
  if (!s_.texts) s_.texts = &kit::Localizer::shared();
  if (!s_.formats) s_.formats = &kit::LocaleFormats::shared();
  if (!s_.now) s_.now = platform::Date::now;
}

NoticeDetailModel::~NoticeDetailModel() = default;

std::shared_ptr<kit::SharedDefaults> NoticeDetailModel::store() const { return s_.store ? s_.store() : nullptr; }

std::string NoticeDetailModel::title() const {
  return s_.protectionName ? *s_.protectionName : s_.texts->localized("Protection", "Protection");
}

std::string NoticeDetailModel::host() const { return guardianDisplayLine(notice_.host); }

std::string NoticeDetailModel::pillLabel() const {
  if (!score_) return {};
  // The label is both the lookup key and the fallback text.
  const auto key = guardianVerdictLabel(score_->verdict);
  return s_.texts->localized(key, key);
}

std::string NoticeDetailModel::pillTone() const {
  // Without a score the verdict is empty and the tone ends up green, as for a verdict not listed
  // here; pillLabel() is empty in the first case.
  const std::string_view verdict = score_ ? std::string_view(score_->verdict) : std::string_view();
  if (verdict == "blocked") return "red";
  if (verdict == "suspicious") return "orange";
  if (verdict == "known") return "blue";
  return "green";
}

std::optional<kit::GuardianContext> NoticeDetailModel::context() const {
  // The notice's own context wins. Otherwise one is sought from the score, with null standing for
  // no score, and from the notice's cc; the result may still be empty.
  if (notice_.ctx) return notice_.ctx;
  return kit::GuardianContext::record(score_ ? &*score_ : nullptr, notice_.cc);
}

kit::GuardianContextText NoticeDetailModel::contextText() const {
  const auto ctx = context();
  return kit::GuardianContextText(ctx ? &*ctx : nullptr, nullptr, notice_.cc, *s_.texts);
}

std::string NoticeDetailModel::headline() const {
  const auto text = contextText();
  // The context's reason is preferred, with the notice's own detail as the fallback.
  return guardianDisplayLine(text.reason ? *text.reason : notice_.detail);
}

GuardianContextLinesModel NoticeDetailModel::contextLines() const { return {contextText(), false, false}; }

std::optional<std::string> NoticeDetailModel::summary() const {
  // The summary stands in for the context's who text, so it is left out when that is present.
  if (!score_ || contextText().who) return std::nullopt;
  auto line = guardianScoreSummary(*score_, *s_.texts);
  if (line.empty()) return std::nullopt;
  return guardianDisplayLine(line);
}

std::string NoticeDetailModel::timeAgo() const { return s_.formats->relative(notice_.at, s_.now()); }

// Looked up in normalised form, the same form that apply() sends. The store is read on each call,
// so a rule changed elsewhere shows the next time this is asked.
bool NoticeDetailModel::trusted() const { return holds(userRules(store().get()).allow, normalizeRuleHost(notice_.host)); }

bool NoticeDetailModel::blocked() const { return holds(userRules(store().get()).deny, normalizeRuleHost(notice_.host)); }

std::string NoticeDetailModel::trustLabel() const {
  return trusted() ? s_.texts->localized("Trusted", "Trusted") : s_.texts->localized("Trust", "Trust");
}

std::string NoticeDetailModel::blockLabel() const {
  return blocked() ? s_.texts->localized("Blocked", "Blocked") : s_.texts->localized("Block", "Block");
}

std::string NoticeDetailModel::doneLabel() const { return s_.texts->localized("Done", "Done"); }

// Only the English text says "computer"; other languages go through the lookup with the phone's
// sentence as both key and fallback.
std::string NoticeDetailModel::footer() const {
  // The translations are keyed on the phone's sentence; English names this computer directly.
  if (usesEnglishUI(*s_.texts)) return "Trust lets this destination through every list. Block refuses it on this computer.";
  static constexpr std::string_view phone =
      "Trust lets this destination through every list. Block refuses it on this phone.";
  return s_.texts->localized(phone, phone);
}

std::string NoticeDetailModel::trustVerdict() const {
  // Makes the button a toggle. For a host on the allow list only, this gives clear, while
  // blockVerdict() gives deny.
  return std::string(trusted() ? GuardianMessage::clear : GuardianMessage::allow);
}

std::string NoticeDetailModel::blockVerdict() const {
  return std::string(blocked() ? GuardianMessage::clear : GuardianMessage::deny);
}

void NoticeDetailModel::apply(const std::string& verdict) {
  const std::string normalized = normalizeRuleHost(notice_.host);
  // A host with nothing left once normalised (or not storable) changes and sends nothing.
  if (!isStorableRuleHost(normalized)) return;
  // Written before the message is sent, so that trusted() and blocked() already give the new
  // answer when listeners hear of the change.
  setUserRule(store().get(), s_.notify, notice_.host, verdict, s_.now());
  // Runs for an empty reply too, since the stored rule has changed either way. The weak pointer is
  // checked first because the reply can come after the model is gone.
  const auto done = [weak = std::weak_ptr<Life>(life_), this](std::optional<Bytes>) {
    if (!weak.lock()) return;
    ++tick_;
    changed_.notify();
  };
  if (!s_.source) {
    // Without a source there is no reply to wait for, so the change is announced at once.
    done(std::nullopt);
    return;
  }
  s_.source->raw(GuardianMessage::rule(verdict, normalized), done);
}

}  // namespace sarn::app
