// The sheet about one notice's destination: its verdict pill, the headline, who runs it, when it
// happened, and the two decisions about it. Trust and Block each toggle their own user rule (a host
// in the other list moves across): stored first, announced to the content filter, then sent to the
// running tunnel. Main queue only; each press is applied in the order it came.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_feed_model.hpp>
#include <sarnvpn/guardian/guardian_context_lines.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <SarnVPNKit/guardian/score.hpp>
#include <platform/date.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sarn::kit {
class LocaleFormats;
class Localizer;
}  // namespace sarn::kit
namespace sarn::platform {
class NotifyCenter;
}

namespace sarn::app {

struct NoticeDetailServices {
  StoreProvider store;                       // the user rules; none: read empty, writes skipped
  platform::NotifyCenter* notify = nullptr;  // the filter's protect notification; none: skipped
  std::shared_ptr<GuardianSource> source;    // where the rule goes; none: nothing is sent
  const kit::Localizer* texts = nullptr;        // default: the process's
  const kit::LocaleFormats* formats = nullptr;  // default: the process's
  std::optional<std::string> protectionName;    // the brand's name of its protection feature
  std::function<platform::Date()> now;          // default: the clock
};

class NoticeDetailModel {
 public:
  static constexpr int kMinWidth = 520;
  static constexpr int kMinHeight = 560;

  NoticeDetailModel(NoticeDetailServices services, GuardianNotice notice, std::optional<kit::GuardianScore> score);
  ~NoticeDetailModel();
  NoticeDetailModel(const NoticeDetailModel&) = delete;
  NoticeDetailModel& operator=(const NoticeDetailModel&) = delete;

  const GuardianNotice& notice() const { return notice_; }
  const std::optional<kit::GuardianScore>& score() const { return score_; }

  // The brand's protection name, else "Protection".
  std::string title() const;
  std::string host() const;
  bool hasPill() const { return score_.has_value(); }
  std::string pillLabel() const;
  // "red" for "blocked", "orange" for "suspicious", "blue" for "known", "green" otherwise.
  std::string pillTone() const;
  // The notice's context, else the one recorded from the score and the notice's country.
  std::optional<kit::GuardianContext> context() const;
  kit::GuardianContextText contextText() const;
  // The context's reason, else the notice's detail.
  std::string headline() const;
  // The organisation and reverse-name lines (the reason is the headline), not compact.
  GuardianContextLinesModel contextLines() const;
  // The score's one-line summary, only with a score, without a who line, and when not empty.
  std::optional<std::string> summary() const;
  // How long ago the notice happened, relative to now.
  std::string timeAgo() const;

  // Both compare the normalised host with the stored lists, which hold normalised hosts.
  bool trusted() const;
  bool blocked() const;
  std::string trustLabel() const;
  std::string blockLabel() const;
  std::string doneLabel() const;
  std::string footer() const;

  // The verdict each button would send now: "clear" when its own rule holds, else "allow"/"deny".
  std::string trustVerdict() const;
  std::string blockVerdict() const;
  void trust() { apply(trustVerdict()); }
  void block() { apply(blockVerdict()); }

  // Raised once a press has been stored and its message answered (or not sent).
  std::int64_t tick() const { return tick_; }
  Signal& changed() { return changed_; }

 private:
  struct Life {};
  void apply(const std::string& verdict);
  std::shared_ptr<kit::SharedDefaults> store() const;

  NoticeDetailServices s_;
  GuardianNotice notice_;
  std::optional<kit::GuardianScore> score_;
  std::int64_t tick_ = 0;
  Signal changed_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
