// The Guardian centre's notes reader on arbitrary bytes: a notice is never empty, carries only a
// safe URL, and is posted once per notice under its own id.
#include <sarnvpn/guardian/guardian_center.hpp>
#include <sarnvpn/testing/recording_app_notifications.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::app;
  testing::RecordingAppNotifications notifications;
  LiveGuardianCenter center({.notifications = &notifications});
  center.handleNotes(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto notice = center.notice();
  if (notifications.posts.empty() != !notice) std::abort();
  if (!notice) return 0;
  if (notice->title.empty() && notice->body.empty()) std::abort();
  if (notice->url && LiveGuardianCenter::isSafeNoticeURL(*notice->url) != notice->url) std::abort();
  const auto& last = notifications.posts.back();
  if (last.content.title != notice->title || last.content.body != notice->body ||
      last.requestId != LiveGuardianCenter::noticeRequestId(*notice))
    std::abort();
  return 0;
}
