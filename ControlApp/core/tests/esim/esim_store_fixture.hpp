// The eSIM store over the local eSIM service on manual time: requests run on real threads that
// the fixture joins, answers come back through the manual main queue, files in a temporary folder.
#pragma once

#include <sarnvpn/esim/esim_store.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>

#include <esim_service/esim_service.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "esim_test_locale.hpp"

namespace sarn::app::esim::testing {

using json = nlohmann::json;
using sarn::esimservice::ESimService;
using sarn::scoring::Reply;

// Jobs on threads of their own, joined on demand.
class Threads {
 public:
  // Destroying a std::thread that is still joinable ends the process, so whatever is left is
  // joined here.
  ~Threads() { join(); }
  BlockingQueue queue() {
    // The closure keeps a bare pointer to this object, so the queue must not be used once the
    // object is gone.
    return [this](std::function<void()> job) {
      std::lock_guard guard(lock_);
      threads_.emplace_back(std::move(job));
    };
  }
  void join() {
    for (;;) {
      // The list is swapped out under the lock and joined without it. A running job can therefore
      // start another one without deadlocking, and the loop goes round again until it finds no
      // threads left.
      std::vector<std::thread> now;
      {
        std::lock_guard guard(lock_);
        now.swap(threads_);
      }
      if (now.empty()) return;
      for (auto& t : now) t.join();
    }
  }

 private:
  std::mutex lock_;
  std::vector<std::thread> threads_;
};

// A catalogue entry shaped like the service's.
inline json entry(const std::string& id, const std::string& kind, const std::string& name) {
  // Starts from a real country of the service's fixture, so the fields not set here stay well
  // formed. Without "plans" the entry reads as one whose plans are not known yet, which is
  // different from an empty list.
  auto d = sarn::esimservice::fixtureDestinations()["countries"][1];
  d["id"] = id;
  d["kind"] = kind;
  d["name"] = name;
  d.erase("plans");
  return d;
}

inline json catalogue(json countries, json regions = json::array()) {
  return {{"countries", std::move(countries)}, {"regions", std::move(regions)}, {"popular", json::array()}};
}

// Member order matters. dir comes before defaults, whose initializer creates a folder in it.
// Destruction runs backwards: the store goes first, then threads joins its jobs while the queue,
// the service and the folder still exist.
struct StoreRig {
  explicit StoreRig(bool german = false) : german(german) {}
  explicit StoreRig(sarn::esimservice::Options options) : german(false), service(std::move(options)) {}

  ESimStore::Parts parts() {
    const EsimLocale& locale = german ? locales.de : locales.en;
    return ESimStore::Parts{
        .api = ESimAPI(service.base(), http, locale),
        .texts = ESimTexts{"Fixture Mobile", locale},
        .main = main,
        .worker = threads.queue(),
        .deviceID = [] { return std::string("0123456789abcdef0123456789abcdef"); },
        .defaults = defaults,
        .cacheDirectory = dir.path() / "cache" / "com.sarnvpn.test",
    };
  }
  // Made on the first call, so a test can script replies or put a cache file in place before the
  // store starts.
  ESimStore& store() {
    if (!made) made = std::make_unique<ESimStore>(parts());
    return *made;
  }
  // Every request answered and every answer applied.
  void settle() {
    // The join has to come first: only then has every worker posted its answer for the drain to
    // apply on the test's own thread. Requests started during the drain are not waited for.
    threads.join();
    main.drain();
  }
  // Compares the whole target, query string included.
  std::size_t requests(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.target == target;
    return n;
  }
  // Must name the same folder as cacheDirectory in parts().
  std::filesystem::path cacheFile() const { return dir.path() / "cache" / "com.sarnvpn.test" / "esim-catalog.json"; }

  bool german;
  TestLocales locales;
  platform::testing::TempDir dir{"sarn-esim-store"};
  ESimService service;
  std::shared_ptr<kit::SharedDefaults> defaults = [this] {
    std::filesystem::create_directory(dir.path() / "config");
    return std::shared_ptr<kit::SharedDefaults>(kit::SharedDefaults::create(dir.path() / "config", "defaults"));
  }();
  std::shared_ptr<const platform::HttpClient> http =
      std::make_shared<platform::HttpSession>(platform::HttpSession::direct());
  sarn::app::testing::ManualMainQueue main;
  Threads threads;
  std::unique_ptr<ESimStore> made;
};

inline std::vector<std::string> ids(const std::vector<Destination>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

}  // namespace sarn::app::esim::testing
