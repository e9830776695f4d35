// Process-wide state of the service and its start and stop sequences.
//
// Every start and every stop takes a new run generation. A stop that arrives while a start waits
// for its carrier makes that start shut its own run time down and answer an error, so a stopped
// service never comes back by itself; and a start only writes its outcome while no stop has
// happened since it began, so an old start never overwrites a later "stopped".
#include "wgtcp/service.hpp"

#include "wgtcp/carrier.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <runtime/runtime.hpp>
#include <runtime/utf8.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace wgtcp {

namespace {

struct ServiceHandle {
  std::unique_ptr<sarn::rt::Runtime> runtime;
  std::unique_ptr<sarn::rt::WatchSender<bool>> shutdown;
  std::unique_ptr<sarn::rt::OneShotReceiver<bool>> finished;  // the main task has released everything
};

std::atomic<bool> SERVICE_RUNNING{false};

std::mutex& status_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& status_text() {
  static std::optional<std::string> s;
  return s;
}

std::mutex& service_mutex() {
  static std::mutex m;
  return m;
}
std::optional<ServiceHandle>& service_slot() {
  static std::optional<ServiceHandle> s;
  return s;
}

// Starts never overlap; a stop does not wait for this lock.
std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}
std::atomic<std::uint64_t> generation{0};  // bumped by every stop, under the SERVICE lock

std::mutex& options_mutex() {
  static std::mutex m;
  return m;
}
ServiceOptions& options_slot() {
  static ServiceOptions o;
  return o;
}

void set_status(std::string text) {
  std::lock_guard lock(status_mutex());
  status_text() = std::move(text);
}

// The main task is let finish first, so that it unwinds and releases its stack and sockets before
// the run time goes: the next start creates the process's one user-space stack anew.
void shut_down(ServiceHandle& handle, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (handle.shutdown) handle.shutdown->send(true);
  if (handle.finished) handle.finished->wait_for(grace);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (handle.runtime) handle.runtime->shutdown(std::max(left, std::chrono::milliseconds(0)));
  handle.shutdown.reset();
  handle.runtime.reset();
}

enum class Outcome { Ok, Failed, Superseded };

struct StartResult {
  Outcome outcome;
  std::string reason;
};

StartResult start_service(const std::string& profile, std::uint16_t port, std::uint64_t gen) {
  const ServiceOptions opts = service_options();
  auto read = Config::from_json(profile);
  if (!read) return {Outcome::Failed, "config:" + read.error().full()};
  Config config = std::move(read).value();
  config.socks_listen = "127.0.0.1:" + std::to_string(port);
  if (auto valid = config.validate_public(); !valid) return {Outcome::Failed, "config:" + valid.error().short_text()};

  set_carrier_up(false);
  set_tunnel_is_ipv6(config.address.is_v6());

  ServiceHandle handle;
  try {
    handle.runtime = std::make_unique<sarn::rt::Runtime>(opts.workers, 2, "wgtcp", sarn::rt::Layout::PerThread);
  } catch (const std::exception& e) {
    return {Outcome::Failed, std::string("runtime:") + e.what()};
  }
  handle.shutdown = std::make_unique<sarn::rt::WatchSender<bool>>(false);
  sarn::rt::Runtime* rt = handle.runtime.get();
  auto [finished_tx, finished_rx] = sarn::rt::oneshot<bool>();
  handle.finished = std::make_unique<sarn::rt::OneShotReceiver<bool>>(std::move(finished_rx));
  // The carrier loop wants a strand: all its state is touched from this one task.
  asio::co_spawn(asio::make_strand(rt->executor()),
                 service_task(std::move(config), handle.shutdown->subscribe(), opts.loop, rt, std::move(finished_tx)),
                 asio::detached);

  const auto deadline = std::chrono::steady_clock::now() + opts.start_limit;
  for (;;) {
    if (generation.load() != gen) break;  // stopped meanwhile: no point in waiting on
    if (carrier_is_up()) {
      std::lock_guard lock(service_mutex());
      if (generation.load() != gen) break;
      service_slot() = std::move(handle);
      SERVICE_RUNNING.store(true);
      set_status("connected");
      return {Outcome::Ok, {}};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      shut_down(handle, opts.shutdown_grace);
      return {Outcome::Failed, "carrier never reached the server"};
    }
    std::this_thread::sleep_for(opts.poll_interval);
  }
  shut_down(handle, opts.shutdown_grace);
  return {Outcome::Superseded, "stopped during start"};
}

}  // namespace

void set_service_options(ServiceOptions options) {
  std::lock_guard lock(options_mutex());
  options_slot() = std::move(options);
}

ServiceOptions service_options() {
  std::lock_guard lock(options_mutex());
  return options_slot();
}

std::string start(const char* profile, std::uint16_t port) {
  if (profile == nullptr || !sarn::utf8::valid(profile)) return "err:config-string:null-or-invalid-utf8";
  std::string text(profile);
  struct Wipe {
    std::string& s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{text};  // the profile holds the private key
  std::lock_guard serial(start_mutex());
  if (SERVICE_RUNNING.load()) return "err:already-running";
  const std::uint64_t gen = generation.load();
  StartResult r = start_service(text, port, gen);
  if (r.outcome == Outcome::Ok) return "ok";
  if (r.outcome == Outcome::Failed) {
    // Checked under the status lock: a stop after this point writes "stopped" after us.
    std::lock_guard lock(status_mutex());
    if (generation.load() == gen) status_text() = "failed: " + r.reason;
  }
  return "err:" + r.reason;
}

void stop() {
  // One step under the lock a start commits under: a start committed after it reads as running.
  std::lock_guard lock(service_mutex());
  generation.fetch_add(1);
  std::optional<ServiceHandle> handle = std::move(service_slot());
  service_slot().reset();
  if (handle) shut_down(*handle, service_options().shutdown_grace);
  SERVICE_RUNNING.store(false);
  set_status("stopped");
}

std::string status() {
  std::lock_guard lock(status_mutex());
  return status_text().value_or(std::string());
}

bool is_running() { return SERVICE_RUNNING.load(); }

}  // namespace wgtcp
