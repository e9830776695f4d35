// SharedDefaultsWatch: runs a refresh on a thread of its own whenever a settings store's files
// change (inotify on their directory) and once per interval otherwise. A daemon copies the values it
// needs into a snapshot there, so that no hot path (a flow decision) ever waits on the shared
// files, whose locks and names anyone in the group can hold or replace.
#pragma once

#include <runtime/unique_fd.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace sarn::kit {

class SharedDefaults;

class SharedDefaultsWatch {
 public:
  static constexpr std::chrono::milliseconds kInterval{1000};
  // Changes closer together than this share one refresh.
  static constexpr std::chrono::milliseconds kSettle{100};

  // Starts the thread; `refresh` runs first at once. Without a store it runs on the interval only.
  SharedDefaultsWatch(const SharedDefaults* defaults, std::function<void()> refresh,
                      std::chrono::milliseconds interval = kInterval);
  // Stops and joins the thread: a refresh under way finishes first (its lock waits are bounded).
  ~SharedDefaultsWatch();
  SharedDefaultsWatch(const SharedDefaultsWatch&) = delete;
  SharedDefaultsWatch& operator=(const SharedDefaultsWatch&) = delete;

  // Asks for a refresh soon (another notification said something changed).
  void poke();

 private:
  void run();

  std::function<void()> refresh_;
  std::chrono::milliseconds interval_;
  std::string settingsName_, figuresName_;
  UniqueFd inotify_;
  UniqueFd wake_;  // eventfd: a count of pokes, or the stop
  std::thread thread_;
};

}  // namespace sarn::kit
