// What the filter's and the proxy's daemons set up alike: the installed bundle, the shared settings
// store, the flows' app identity and the change notifications of the shared directory.
#pragma once

#include <FirewallFlows/source_app_identity.hpp>
#include <FirewallModel/firewall_store.hpp>
#include <platform/bundle_info.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <runtime/runtime.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::flows {

// "BrandAppGroup" of the bundle, which names the shared directory; empty without one.
std::string appGroupOf(const platform::BundleInfo* bundle);

struct DaemonBase {
  std::shared_ptr<const platform::BundleInfo> bundle;
  std::shared_ptr<firewall::FirewallStore> store;
  std::string group;  // "BrandAppGroup": names the shared directory
  std::shared_ptr<SourceAppIdentity> identity;

  // A missing or unreadable bundle gives the defaults of every key. The project's own programs
  // are those installed in `ownProgramDirectories`.
  static DaemonBase load(const std::vector<std::filesystem::path>& ownProgramDirectories);

  // Change notifications of the shared directory, their thread started; none (after a warning under
  // `logTarget`) when there is no shared directory or it cannot be watched.
  std::shared_ptr<platform::linux_impl::InotifyNotifyCenter> watchSharedDirectory(std::string_view logTarget) const;
};

// The entry of either daemon after its process is prepared (umask, log): its command line is
// "--cleanup", "--own-programs DIR"... (the first replaces `ownProgramDirectories`' defaults) and
// its own `times` in milliseconds. 2 after the usage on a line not understood; else what `cleanup`
// or `run` returns.
struct DaemonEntry {
  std::vector<std::filesystem::path>& ownProgramDirectories;
  std::vector<std::pair<std::string_view, std::chrono::milliseconds*>> times;
  std::string_view usage;
  std::function<int()> cleanup;
  std::function<int()> run;
};
int daemonMain(int argc, char** argv, const DaemonEntry& entry);

// The end of a run: `parts` are let go in the order given (the flow source before the notifications
// before the provider, whose queue lives on the run time), then the run time stops, its last jobs
// given 5 s. Whatever posts work to the run time when it goes must be among `parts`: once stopped,
// the run time's contexts are gone.
template <typename... Parts>
void releaseInOrder(rt::Runtime& runtime, Parts&... parts) {
  ((parts = {}), ...);
  runtime.shutdown(std::chrono::seconds(5));
}

}  // namespace sarn::flows
