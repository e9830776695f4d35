// sarn-notify: posts and watches the change notifications of a shared directory.
//   sarn-notify <shared directory> post <name>...
//   sarn-notify <shared directory> watch <name>... [--count N] [--timeout-ms T]
// "watch" prints "ready" once it listens, then each name it hears on a line of its own; it ends
// after N deliveries (default: never) or fails after T milliseconds without one.
#include <platform/linux/inotify_notify_center.hpp>
#include <runtime/process_signals.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sarn-notify <shared directory> post <name>...\n"
               "       sarn-notify <shared directory> watch <name>... [--count N] [--timeout-ms T]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  if (argc < 4) return usage();
  const std::string command = argv[2];
  auto center = sarn::platform::linux_impl::InotifyNotifyCenter::create(argv[1]);
  if (!center) {
    std::fprintf(stderr, "sarn-notify: %s\n", center.error.c_str());
    return 2;
  }
  auto& c = **center.value;
  if (command == "post") {
    for (int i = 3; i < argc; ++i)
      if (!c.post(argv[i])) {
        std::fprintf(stderr, "sarn-notify: cannot post %s\n", argv[i]);
        return 1;
      }
    return 0;
  }
  if (command != "watch") return usage();

  std::vector<std::string> names;
  long count = -1, timeoutMs = -1;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--count" || arg == "--timeout-ms") && i + 1 < argc) {
      (arg == "--count" ? count : timeoutMs) = std::strtol(argv[++i], nullptr, 10);
    } else {
      names.push_back(arg);
    }
  }
  std::mutex mutex;
  std::condition_variable heard;
  long deliveries = 0;
  std::vector<sarn::platform::NotifyObservation> observations;
  for (const auto& name : names) {
    auto observation = c.observe(name, [&, name] {
      std::lock_guard guard(mutex);
      std::printf("%s\n", name.c_str());
      std::fflush(stdout);
      ++deliveries;
      heard.notify_all();
    });
    if (!observation) {
      std::fprintf(stderr, "sarn-notify: cannot observe %s\n", name.c_str());
      return 1;
    }
    observations.push_back(std::move(observation));
  }
  c.startThread();
  std::printf("ready\n");
  std::fflush(stdout);
  std::unique_lock lock(mutex);
  for (long seen = 0; count < 0 || seen < count;) {
    auto more = [&] { return deliveries > seen; };
    if (timeoutMs < 0) {
      heard.wait(lock, more);
    } else if (!heard.wait_for(lock, std::chrono::milliseconds(timeoutMs), more)) {
      std::fprintf(stderr, "sarn-notify: nothing heard within %ld ms\n", timeoutMs);
      return 3;
    }
    seen = deliveries;
  }
  return 0;
}
