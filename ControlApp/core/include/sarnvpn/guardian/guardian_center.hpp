// LiveGuardianCenter: the app's one holder of the Guardian state the views show: today's refused
// count (from the refused-connection log), the tunnel's protection state, and the latest notice the
// tunnel sent down, which also becomes a desktop notification. The tunnel controller's poll and the
// Guardian sheet feed it. Main queue only.
#pragma once

#include <sarnvpn/shell/app_notifications.hpp>
#include <sarnvpn/shell/app_services.hpp>

#include <platform/date.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

class LiveGuardianCenter final : public GuardianCenter {
 public:
  struct Services {
    std::shared_ptr<GuardStore> store;          // completes on the main queue; default: no log
    AppNotifications* notifications = nullptr;  // default: none posted; must outlive the centre
    std::function<platform::Date()> now = platform::Date::now;
  };
  explicit LiveGuardianCenter(Services services);

  std::int64_t blockedToday() const override { return blockedToday_; }
  bool acknowledged() const override { return acknowledged_; }
  std::optional<ProtectionInfo> protection() const override { return protection_; }
  std::optional<Notice> notice() const override { return notice_; }
  std::int64_t revision() const override { return revision_; }

  void setBlockedToday(std::int64_t n) override;
  void setAcknowledged(bool on) override;
  void setProtection(std::optional<ProtectionInfo> info) override;
  void apply(const kit::GuardianSnapshot& snapshot, platform::Date at) override;
  void handleNotes(std::string_view notes) override;
  platform::Date clock() const override { return s_.now(); }

  // The URL when it parses strictly, its scheme is https (any case) and it has a host; else none.
  static std::optional<std::string> isSafeNoticeURL(std::string_view text);
  // "notice-" + hash of the title + "-" + hash of the body: the same notice gets the same id in
  // one run, so a repeat replaces the notification shown.
  static std::string noticeRequestId(const Notice& notice);
  // Posts the notice when notifications are allowed.
  void postNotice(const Notice& notice);

 private:
  struct Life {};
  Services s_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  InertAppNotifications inertNotifications_;

  std::int64_t blockedToday_ = 0;
  std::optional<Notice> notice_;
  std::optional<ProtectionInfo> protection_;
  bool acknowledged_ = false;
  std::int64_t revision_ = 0;
};

}  // namespace sarn::app
