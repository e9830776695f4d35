/*
 * Builds what a daemon needs before its own work starts. daemonMain prepares the process, lets the
 * command line overwrite the caller's settings and hands over to cleanup or run. DaemonBase::load
 * puts the store, group and identity together, and watchSharedDirectory later uses that store and
 * group to find the directory to watch.
 */
#include <FirewallFlows/daemon_base.hpp>

#include <FirewallFlows/own_programs.hpp>
#include <SarnVPNKit/brand_runtime.hpp>
#include <platform/linux/bundle_info.hpp>
#include <platform/linux/daemon_process.hpp>
#include <platform/linux/process_inspector.hpp>
#include <platform/linux/shared_directory.hpp>
#include <runtime/log.hpp>

namespace sarn::flows {

std::string appGroupOf(const platform::BundleInfo* bundle) {
  if (bundle)
    if (auto group = bundle->text("BrandAppGroup")) return *group;
  return {};
}

DaemonBase DaemonBase::load(const std::vector<std::filesystem::path>& ownProgramDirectories) {
  namespace li = platform::linux_impl;
  DaemonBase base;
  auto installed = li::PlistBundleInfo::load(li::PlistBundleInfo::defaultPath());
  // An empty bundle stands in for a failed load, so base.bundle is never null here. It must be
  // settled first, because the brand behind the store and the group are both taken from it.
  if (installed) base.bundle = std::move(installed);
  else base.bundle = std::make_shared<li::PlistBundleInfo>();
  auto brand = std::make_shared<kit::BrandRuntime>(base.bundle, std::make_shared<li::LinuxSharedDirectory>());
  base.store = std::make_shared<firewall::FirewallStore>(brand);
  base.group = appGroupOf(base.bundle.get());
  base.identity = std::make_shared<SourceAppIdentity>(std::make_shared<li::LinuxProcessInspector>(),
                                                      OwnPrograms::installedIn(ownProgramDirectories));
  return base;
}

std::shared_ptr<platform::linux_impl::InotifyNotifyCenter> DaemonBase::watchSharedDirectory(std::string_view logTarget) const {
  const auto shared = store->container(group);
  if (!shared) {
    SARN_LOG_WARN(logTarget, "no shared directory for the application group \"{}\"", group);
    return nullptr;
  }
  auto made = platform::linux_impl::InotifyNotifyCenter::create(*shared);
  if (!made) {
    SARN_LOG_WARN(logTarget, "no change notifications: {}", made.error);
    return nullptr;
  }
  std::shared_ptr<platform::linux_impl::InotifyNotifyCenter> notify = std::move(*made.value);
  // The thread already runs when the caller receives the center, so the caller must not start it
  // again.
  notify->startThread();
  return notify;
}

int daemonMain(int argc, char** argv, const DaemonEntry& entry) {
  namespace li = platform::linux_impl;
  li::prepareDaemonProcess();
  bool cleanup = false;
  li::DaemonArguments arguments;
  arguments.flag("--cleanup", cleanup).paths("--own-programs", entry.ownProgramDirectories);
  // Parsing writes through these pointers, so each must be non-null and outlive the call. run and
  // cleanup should read the settings when called, since values copied while building the entry
  // would miss the command line.
  for (const auto& [name, value] : entry.times) arguments.milliseconds(name, *value);
  if (!arguments.parse(argc, argv, entry.usage)) return 2;
  return cleanup ? entry.cleanup() : entry.run();
}

}  // namespace sarn::flows
