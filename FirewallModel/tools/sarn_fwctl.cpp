// sarn-fwctl: the firewall files from the command line, through the same store as the daemons.
//   sarn-fwctl [--root DIR] [--group GROUP] asks add [--count N] [--id-prefix P]
//   sarn-fwctl [--root DIR] [--group GROUP] asks list
//   sarn-fwctl [--root DIR] [--group GROUP] asks answer ID allow|block once|host|app
//   sarn-fwctl [--root DIR] [--group GROUP] show rules|flows|asks|protect|firstparty
// --root names the shared root (else the installed one), --group the application group (else
// the bundle's). Each change of the asks file is announced with its notification.
#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/names.hpp>
#include <platform/linux/bundle_info.hpp>
#include <platform/linux/inotify_notify_center.hpp>
#include <platform/linux/shared_directory.hpp>

#include <nlohmann/json.hpp>
#include <runtime/process_signals.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace sarn::firewall;

// 64 keeps a wrong command line apart from 1, a failed load or write, and 2, no group or
// container.
int usage() {
  std::fprintf(stderr,
               "usage: sarn-fwctl [--root DIR] [--group GROUP] asks add [--count N] [--id-prefix P]\n"
               "       sarn-fwctl [--root DIR] [--group GROUP] asks list\n"
               "       sarn-fwctl [--root DIR] [--group GROUP] asks answer ID allow|block once|host|app\n"
               "       sarn-fwctl [--root DIR] [--group GROUP] show rules|flows|asks|protect|firstparty\n");
  return 64;
}

// Seconds since 1970 with their fraction, the unit of an ask's `at`.
double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Prints one store file, read as T, as indented JSON. A missing file is a normal state and gives
// "missing" with status 0; only a failed load goes to stderr with status 1. The caller must pair T
// with the file it describes.
template <typename T>
int show(const FirewallStore& store, std::string_view file, const std::string& group) {
  auto loaded = store.load<T>(file, group);
  switch (loaded.kind) {
    case LoadResult<T>::Kind::missing:
      std::printf("missing\n");
      return 0;
    case LoadResult<T>::Kind::failed:
      std::fprintf(stderr, "sarn-fwctl: %s\n", loaded.error.c_str());
      return 1;
    case LoadResult<T>::Kind::value:
      break;
  }
  const auto text = encode(*loaded.value);
  std::printf("%s\n", nlohmann::ordered_json::parse(*text).dump(2).c_str());  // keeps the field order
  return 0;
}

}  // namespace

// Settles the group, the shared root and the container before it looks at the command, so every
// command below can rely on an existing store directory.
int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> root, group;
  // Options count only ahead of the command. Each pair is removed once read, so args[0] ends up as
  // the command word; a repeated option keeps its last value.
  while (args.size() >= 2 && (args[0] == "--root" || args[0] == "--group")) {
    (args[0] == "--root" ? root : group) = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();

  std::string error;
  std::shared_ptr<const sarn::platform::BundleInfo> bundle =
      sarn::platform::linux_impl::PlistBundleInfo::load(sarn::platform::linux_impl::PlistBundleInfo::defaultPath(), &error);
  // A bundle that cannot be loaded is not fatal: an empty one takes its place, and --group with
  // --root can supply what it lacks.
  if (!bundle) bundle = std::make_shared<sarn::platform::linux_impl::PlistBundleInfo>();
  if (!group) group = bundle->text("BrandAppGroup");
  // Also catches an explicitly empty --group, which the fallback to the bundle does not replace.
  if (!group || group->empty()) {
    std::fprintf(stderr, "sarn-fwctl: no application group: give --group or install the bundle property list\n");
    return 2;
  }
  sarn::platform::linux_impl::LinuxSharedDirectory::Options options;
  if (root) options.root = *root;
  else if (auto installed = bundle->text(sarn::kit::BrandRuntime::kSharedRootKey); installed && !installed->empty())
    options.installedRoot = *installed;
  auto runtime = std::make_shared<sarn::kit::BrandRuntime>(
      bundle, std::make_shared<sarn::platform::linux_impl::LinuxSharedDirectory>(options));
  const FirewallStore store(runtime);
  const auto dir = store.container(*group);
  if (!dir) {
    std::fprintf(stderr, "sarn-fwctl: no App Group container for %s\n", group->c_str());
    return 2;
  }

  // Handled before the notification center is created, since showing a file changes nothing.
  if (args[0] == "show" && args.size() == 2) {
    if (args[1] == "rules") return show<FWRules>(store, files::rules, *group);
    if (args[1] == "flows") return show<FWFlows>(store, files::flows, *group);
    if (args[1] == "asks") return show<FWAsks>(store, files::asks, *group);
    if (args[1] == "protect") return show<FWProtectState>(store, files::protect, *group);
    if (args[1] == "firstparty") return show<FWFirstParty>(store, files::firstParty, *group);
    return usage();
  }
  // From here on args[1] exists and names the asks command.
  if (args[0] != "asks" || args.size() < 2) return usage();

  auto center = sarn::platform::linux_impl::InotifyNotifyCenter::create(*dir);
  // Without a center the commands still do their work; announce() then does nothing.
  if (!center) std::fprintf(stderr, "sarn-fwctl: changes are not announced: %s\n", center.error.c_str());
  // Call it after the update has returned, so that a listener that reads the file at once finds
  // the change.
  auto announce = [&] {
    if (center) (*center.value)->post(notifications::asks);
  };

  if (args[1] == "list" && args.size() == 2) {
    // Readers read without the lock: the file is only ever replaced whole.
    auto loaded = store.load<FWAsks>(files::asks, *group);
    if (loaded.kind == LoadResult<FWAsks>::Kind::failed) {
      std::fprintf(stderr, "sarn-fwctl: %s\n", loaded.error.c_str());
      return 1;
    }
    // A missing file counts as no questions and prints nothing. The loop binds to a member of the
    // temporary, which keeps the whole temporary alive until the loop ends.
    for (const auto& ask : loaded.value.value_or(FWAsks()).pending)
      std::printf("%s %s %s:%lld\n", ask.id.c_str(), ask.app.c_str(), ask.host.c_str(), static_cast<long long>(ask.port));
    return 0;
  }
  if (args[1] == "add") {
    long count = 1;
    // The process id keeps the ids of two runs at the same time apart: process 812 with --count 2
    // adds ASK-812-0 and ASK-812-1.
    std::string prefix = "ASK-" + std::to_string(::getpid());
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      if (args[i] == "--count") count = std::strtol(args[i + 1].c_str(), nullptr, 10);
      else if (args[i] == "--id-prefix") prefix = args[i + 1];
      else return usage();
    }
    // Each ask is an update and an announcement of its own, so a failure midway leaves the earlier
    // asks in the file.
    for (long i = 0; i < count; ++i) {
      FWAsk ask{.id = prefix + "-" + std::to_string(i), .at = now(), .app = "path:/usr/bin/sarn-fwctl",
                .pid = static_cast<std::int32_t>(::getpid()), .host = "example.com", .address = "192.0.2.1",
                .port = 443, .udp = false};
      const auto after = store.update(files::asks, *group, [&](FWAsks& asks) { asks.pending.push_back(ask); });
      // The contents that update() returns are the only sign of success: the ask just appended
      // must be the last one pending.
      if (after.pending.empty() || after.pending.back().id != ask.id) {
        std::fprintf(stderr, "sarn-fwctl: the ask %s was not written\n", ask.id.c_str());
        return 1;
      }
      announce();
    }
    return 0;
  }
  if (args[1] == "answer" && args.size() == 5) {
    const auto verdict = fromRawValue<FWVerdict>(args[3]);
    const auto scope = fromRawValue<FWAnswer::Scope>(args[4]);
    // "learned" is a valid verdict text but no answer to a question, so it is refused like an
    // unknown word.
    if (!verdict || *verdict == FWVerdict::learned || !scope) return usage();
    const FWAnswer answer{.id = args[2], .verdict = *verdict, .scope = *scope};
    // As the app answers: the pending question leaves, the answer joins, in one locked change.
    const auto after = store.update(files::asks, *group, [&](FWAsks& asks) {
      // Takes out every question with the id. When there is none, nothing leaves and the answer is
      // still appended; earlier answers stay.
      std::erase_if(asks.pending, [&](const FWAsk& a) { return a.id == answer.id; });
      asks.answers.push_back(answer);
    });
    // Compares the whole answer, not just its id, so an older answer to the same id with another
    // verdict is not mistaken for this one.
    if (after.answers.empty() || !(after.answers.back() == answer)) {
      std::fprintf(stderr, "sarn-fwctl: the answer was not written\n");
      return 1;
    }
    announce();
    return 0;
  }
  // Reached by an unknown word after asks, and by list or answer with the wrong number of words.
  return usage();
}
