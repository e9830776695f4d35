/*
 * Starts a systemd unit over D-Bus and reports the outcome on the main queue. Requests and
 * blocking jobs are queued under a mutex, and an eventfd wakes one worker thread, started on first
 * use, which owns the bus connection. A request is a small state machine there: find the unit,
 * read its ActiveState, call StartUnit, wait for the job to end, read the state again. If
 * authorization is refused, the unit is watched until it becomes active. Jobs make their blocking
 * calls between turns of the same loop. Answers carry a weak token and are dropped once the
 * activator is gone.
 */
#include <sarnvpn/connection/systemd_activator.hpp>

#include <runtime/log.hpp>
#include <runtime/unique_fd.hpp>

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace sarn::app {
namespace {

constexpr const char* kSystemdLog = "sarnvpn";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The errors by which systemd and polkit say that the caller may not start the unit as it is.
bool unitMissing(const sd_bus_error* e) {
  // GetUnit also answers NoSuchUnit for a unit that exists but is not loaded, so onUnit tries
  // LoadUnit before it takes this error as a missing installation.
  return sd_bus_error_has_name(e, "org.freedesktop.systemd1.NoSuchUnit") ||
         sd_bus_error_has_name(e, "org.freedesktop.systemd1.LoadFailed");
}

// A match is not a failure: onStarted keeps such a request open and watches the unit, since an
// administrator may still start it.
bool needsAuthorization(const sd_bus_error* e) {
  return sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") ||
         sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.AccessDenied") ||
         sd_bus_error_has_name(e, "org.freedesktop.PolicyKit1.Error.NotAuthorized");
}

// What the user reads: what is missing and what to do. The system's own words go to the log.
std::string noManagerText() {
  return "The tunnel service cannot be started: systemd is not running here. Start sarn-tunneld as root, then connect.";
}
std::string notInstalledText() {
  return "The tunnel service is not installed. Install the SarnVPN package, then connect again.";
}
std::string didNotStartText(const std::string& unit) {
  return "The tunnel service did not start. Start it with \"sudo systemctl start " + unit + "\".";
}

std::string errorText(const sd_bus_error* e) {
  // An error may be null or carry an empty message, so the text falls back to the error's name and
  // then to a fixed phrase; callers can rely on a non-null string.
  if (e && e->message && *e->message) return e->message;
  if (e && e->name) return e->name;
  return "unknown error";
}

// Owns one reference to a bus slot. Letting go of the slot cancels the pending call or removes the
// match behind it, so its callback no longer runs with a userdata pointer that is about to die.
// Copying is deleted because two owners would release the same reference twice.
struct SlotRef {
  sd_bus_slot* slot = nullptr;
  SlotRef() = default;
  SlotRef(const SlotRef&) = delete;
  SlotRef& operator=(const SlotRef&) = delete;
  ~SlotRef() { reset(); }
  void reset() { slot = sd_bus_slot_unref(slot); }
  // Releases the old slot before handing out the address, so reusing a SlotRef for a new call
  // cancels the earlier one instead of leaking it.
  sd_bus_slot** out() {
    reset();
    return &slot;
  }
};

}  // namespace

// Everything here runs on the worker's thread, except submit() and the destructor.
class SystemdActivator::Worker : public std::enable_shared_from_this<Worker> {
 public:
  // The eventfd must not block: loop() reads it at the top of a turn even when the turn was caused
  // by the bus or a timeout and the counter is zero.
  Worker(MainQueue& queue, Options options) : queue_(queue), options_(std::move(options)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Worker() {
    {
      // The flag is set before the poke, so the woken loop is sure to see it. The join then keeps
      // this object alive until the thread has left loop(), which is what lets jobs hold a plain
      // Worker pointer. The thread may never have been started, hence the joinable() test.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    poke();
    if (thread_.joinable()) thread_.join();
  }

  void submit(ActivationDelegate::RequestId id, ActivationDelegate& delegate, std::weak_ptr<void> alive) {
    {
      std::lock_guard lock(mutex_);
      // The delegate is neither owned nor touched on the worker's thread; its pointer is used on
      // the main queue, after the token has been checked.
      incoming_.push_back(Command{id, &delegate, std::move(alive)});
      // Started under the lock, so that calls from two threads cannot both find no thread and
      // start one each.
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    poke();
  }

  // Runs `job` on the worker's thread with the open bus, or with none and the reason.
  using Job = std::function<void(sd_bus* bus, const std::string& why)>;
  // A job holds up the whole loop while it runs, so requests in progress make no headway until it
  // returns. It must post its result to the main queue rather than call back directly.
  void run(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    poke();
  }
  MainQueue& queue() { return queue_; }
  const std::string& unit() const { return options_.unit; }

 private:
  struct Command {
    ActivationDelegate::RequestId id;
    ActivationDelegate* delegate;
    std::weak_ptr<void> alive;
  };
  // The usual path is resolving, checking, starting, waitingForJob. A refused start goes from
  // starting to watching. The phase decides what the same answer means: "inactive" leads to
  // StartUnit while checking, but is merely noted while watching.
  enum class Phase { resolving, checking, starting, waitingForJob, watching };
  struct Request {
    Worker* worker = nullptr;
    Command command{};
    Phase phase = Phase::resolving;
    std::string unitPath;
    // Set from StartUnit's reply and cleared when that job has ended with "done"; stateSeen()
    // takes the empty path as the sign that the next state read is the final verdict.
    std::string jobPath;
    // One slot for the call in flight, so a request has at most one question open and a new one
    // replaces the old.
    SlotRef call;
    SlotRef propertiesMatch;
    // Once set, later signals and replies are ignored, and the request is erased at the end of the
    // loop's turn.
    bool finished = false;
  };

  void poke() {
    const std::uint64_t one = 1;
    // Pokes add up in the counter and a single read clears them all. The result can be ignored: a
    // write refused because the counter is full leaves the descriptor readable, so the loop wakes
    // anyway.
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  // ---- answers, on the main queue ----

  void answer(Request& r, std::function<void(ActivationDelegate&, ActivationDelegate::RequestId)> f, bool finishes) {
    if (finishes) r.finished = true;
    // Copies what the answer needs out of the request, which may be erased before the main queue
    // gets to it. The token is checked but not held during the call, so the activator has to be
    // destroyed on the main queue's thread for the check to mean anything.
    queue_.post([alive = r.command.alive, d = r.command.delegate, id = r.command.id, f = std::move(f)] {
      if (alive.lock()) f(*d, id);
    });
  }
  void activated(Request& r) {
    if (r.finished) return;
    SARN_LOG_INFO(kSystemdLog, "{} is active", options_.unit);
    answer(r, [](ActivationDelegate& d, auto id) { d.requestDidFinish(id, ActivationDelegate::Result::completed); }, true);
  }
  // `text` for the user, `detail` (the system's words) for the log.
  void failed(Request& r, std::string text, std::string_view detail) {
    if (r.finished) return;
    SARN_LOG_WARN(kSystemdLog, "activation of {} failed: {}", options_.unit, detail);
    answer(r, [text](ActivationDelegate& d, auto id) { d.requestDidFail(id, text); }, true);
  }
  void failed(Request& r, std::string_view detail) { failed(r, didNotStartText(options_.unit), detail); }
  void needsApproval(Request& r) {
    SARN_LOG_INFO(kSystemdLog, "starting {} needs an administrator's approval; watching the unit", options_.unit);
    // The request stays in the map with its PropertiesChanged match, so the delegate can hear of
    // the approval first and of completion later, under the same id.
    r.phase = Phase::watching;
    answer(r, [](ActivationDelegate& d, auto id) { d.requestNeedsUserApproval(id); }, false);
  }

  // ---- the bus ----

  bool openBus(std::string& detail) {
    sd_bus* bus = nullptr;
    int r = 0;
    // A given address replaces the system bus. Such a connection must be marked as a bus client
    // before it starts, or it would be treated as a direct peer link without the Hello handshake
    // and without match rules.
    if (options_.busAddress) {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, options_.busAddress->c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    } else {
      r = sd_bus_open_system(&bus);
    }
    if (r < 0) {
      sd_bus_unref(bus);
      detail = std::string("the system's service manager cannot be reached: ") + std::strerror(-r);
      return false;
    }
    bus_ = bus;
    // polkit may ask the user for a password on our behalf.
    sd_bus_set_allow_interactive_authorization(bus_, 1);
    // One match serves all requests, so its userdata is the Worker; onJobRemoved finds the
    // requests concerned by job path.
    sd_bus_match_signal_async(bus_, jobMatch_.out(), kSystemd, kManagerPath, kManager, "JobRemoved", &Worker::onJobRemoved,
                              nullptr, this);
    // systemd sends job and unit signals only to subscribed clients; a bus without it answers an error.
    sd_bus_call_method_async(bus_, subscribe_.out(), kSystemd, kManagerPath, kManager, "Subscribe", &Worker::ignore,
                             nullptr, "");
    return true;
  }

  void closeBus(const std::string& detail) {
    // Every open request is failed first, while it still exists; those already finished are
    // skipped inside failed(). Slots go before the bus they belong to, and the null bus_ makes the
    // next command or job open a fresh connection.
    for (auto& [id, r] : requests_) failed(*r, detail);
    requests_.clear();
    jobMatch_.reset();
    subscribe_.reset();
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
  }

  void begin(Request& r) {
    r.phase = Phase::resolving;
    callManager(r, "GetUnit", &Worker::onUnit);
  }

  void callManager(Request& r, const char* method, sd_bus_message_handler_t handler) {
    // The request's address is handed to the bus as userdata. That works because requests live
    // behind a unique_ptr in the map and do not move; an immediate failure is reported here since
    // no callback will come.
    const int rc = sd_bus_call_method_async(bus_, r.call.out(), kSystemd, kManagerPath, kManager, method, handler, &r, "s",
                                            options_.unit.c_str());
    if (rc < 0) failed(r, std::string("Could not ask for ") + options_.unit + ": " + std::strerror(-rc));
  }

  void askActiveState(Request& r) {
    const int rc = sd_bus_call_method_async(bus_, r.call.out(), kSystemd, r.unitPath.c_str(), kProperties, "Get",
                                            &Worker::onActiveState, &r, "ss", kUnit, "ActiveState");
    if (rc < 0) failed(r, std::string("Could not read the state of ") + options_.unit + ": " + std::strerror(-rc));
  }

  static int ignore(sd_bus_message*, void*, sd_bus_error*) { return 0; }

  static int onUnit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& r = *static_cast<Request*>(userdata);
    Worker& w = *r.worker;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      // A unit not loaded yet is loaded by name.
      if (sd_bus_error_has_name(e, "org.freedesktop.systemd1.NoSuchUnit") && r.phase == Phase::resolving) {
        r.phase = Phase::checking;
        w.callManager(r, "LoadUnit", &Worker::onUnit);
        return 0;
      }
      const std::string detail = "Could not start " + w.options_.unit + ": " + errorText(e);
      if (unitMissing(e)) w.failed(r, notInstalledText(), detail);
      else w.failed(r, detail);
      return 0;
    }
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0 || !path) {
      w.failed(r, "Could not start " + w.options_.unit + ": the service manager gave no unit");
      return 0;
    }
    // The path is copied because the string read from the message belongs to the message and ends
    // with it.
    r.unitPath = path;
    r.phase = Phase::checking;
    // The match is requested before the state is asked for, so that a change between the two is
    // not missed.
    sd_bus_match_signal_async(w.bus_, r.propertiesMatch.out(), kSystemd, r.unitPath.c_str(), kProperties,
                              "PropertiesChanged", &Worker::onPropertiesChanged, nullptr, &r);
    w.askActiveState(r);
    return 0;
  }

  static int onActiveState(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& r = *static_cast<Request*>(userdata);
    Worker& w = *r.worker;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      w.failed(r, "Could not read the state of " + w.options_.unit + ": " + errorText(e));
      return 0;
    }
    const char* state = nullptr;
    // An unreadable state counts as "not active": while checking, this leads on to StartUnit
    // rather than to a failure.
    if (sd_bus_message_read(m, "v", "s", &state) < 0 || !state) state = "";
    w.stateSeen(r, state, true);
    return 0;
  }

  // `asked`: the answer to our own question (rather than a change signal).
  void stateSeen(Request& r, std::string_view state, bool asked) {
    if (r.finished) return;
    // "active" completes the request in any phase, whoever started the unit. Other states from
    // change signals are passed over, because a starting unit goes through "activating" on its
    // way; failure is judged from answers to our own question.
    if (state == "active") return activated(r);
    if (!asked) return;
    if (r.phase == Phase::checking) {
      // Asking first spares a user without the right to start it the question when it runs.
      r.phase = Phase::starting;
      const int rc = sd_bus_call_method_async(bus_, r.call.out(), kSystemd, kManagerPath, kManager, "StartUnit",
                                              &Worker::onStarted, &r, "ss", options_.unit.c_str(), "replace");
      if (rc < 0) failed(r, std::string("Could not start ") + options_.unit + ": " + std::strerror(-rc));
    } else if (r.phase == Phase::waitingForJob && r.jobPath.empty()) {
      failed(r, options_.unit + " did not start (it is " + std::string(state) + ")");
    }
  }

  static int onStarted(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& r = *static_cast<Request*>(userdata);
    Worker& w = *r.worker;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      const std::string detail = "Could not start " + w.options_.unit + ": " + errorText(e);
      // The phase becomes watching, so the periodic question in loop() and the change signal take
      // over from the job.
      if (needsAuthorization(e)) w.needsApproval(r);
      else if (unitMissing(e)) w.failed(r, notInstalledText(), detail);
      else w.failed(r, detail);
      return 0;
    }
    const char* job = nullptr;
    if (sd_bus_message_read(m, "o", &job) < 0 || !job) job = "";
    r.jobPath = job;
    r.phase = Phase::waitingForJob;
    // The unit may have become active before we listened; the job's end or a change decides otherwise.
    const int rc = sd_bus_call_method_async(w.bus_, r.call.out(), kSystemd, r.unitPath.c_str(), kProperties, "Get",
                                            &Worker::onStateAfterStart, &r, "ss", kUnit, "ActiveState");
    if (rc < 0) w.failed(r, std::string("Could not read the state of ") + w.options_.unit + ": " + std::strerror(-rc));
    return 0;
  }

  static int onStateAfterStart(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& r = *static_cast<Request*>(userdata);
    const char* state = nullptr;
    // Only "active" counts here. An error or another state proves nothing while the start job is
    // still running, so the request goes on waiting for JobRemoved or a change signal.
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "v", "s", &state) >= 0 && state &&
        std::string_view(state) == "active")
      r.worker->activated(r);
    return 0;
  }

  static int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Worker& w = *static_cast<Worker*>(userdata);
    std::uint32_t id = 0;
    const char *job = nullptr, *unit = nullptr, *result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0 || !job || !result) return 0;
    // Several requests may wait for the same job path, so the search does not stop at the first
    // match. Nothing called from here may erase from requests_, as that would break this
    // iteration; finished entries are removed later in loop().
    for (auto& [rid, r] : w.requests_) {
      if (r->finished || r->phase != Phase::waitingForJob || r->jobPath != job) continue;
      if (std::string_view(result) != "done") {
        w.failed(*r, w.options_.unit + " could not be started (" + result + ")");
        continue;
      }
      // A finished start job: the unit's state says whether it stayed up.
      r->jobPath.clear();
      w.askActiveState(*r);
    }
    return 0;
  }

  static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& r = *static_cast<Request*>(userdata);
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface || std::string_view(iface) != kUnit) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    // Entering an entry returns 0 at the end of the array. Each entry has to be read to its end
    // before it can be left, which is why the values of other properties are skipped explicitly.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0 || !name) return 0;
      if (std::string_view(name) == "ActiveState") {
        const char* state = nullptr;
        if (sd_bus_message_read(m, "v", "s", &state) >= 0 && state) r.worker->stateSeen(r, state, false);
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
  }

  // ---- the loop ----

  void loop() {
    for (;;) {
      // The wake-up is taken before the queues: a poke that follows takes the next turn, never lost.
      std::uint64_t drained = 0;
      [[maybe_unused]] auto n = ::read(wake_.get(), &drained, sizeof drained);
      std::vector<Command> commands;
      std::vector<Job> jobs;
      {
        std::lock_guard lock(mutex_);
        // Stopping wins over queued work: commands and jobs not yet taken are dropped without an
        // answer.
        if (stopping_) break;
        commands.swap(incoming_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) {
        std::string why;
        // Each job tries to open the bus again if there is none; on failure it still runs, with a
        // null bus and the reason, so its caller gets an answer.
        if (!bus_) openBus(why);
        job(bus_, why);
      }
      for (auto& c : commands) {
        if (!bus_) {
          std::string detail;
          if (!openBus(detail)) {
            // A short-lived request is enough to report the failure, since answer() copies the id,
            // delegate and token. It never enters the map, and the next command tries the bus
            // anew.
            Request r{this, std::move(c)};
            failed(r, noManagerText(), detail);
            continue;
          }
        }
        auto r = std::make_unique<Request>();
        r->worker = this;
        r->command = std::move(c);
        Request& ref = *r;
        requests_.emplace(ref.command.id, std::move(r));
        begin(ref);
      }
      if (bus_) {
        for (;;) {
          // Handles a little work per call and returns 0 when nothing is left, so the bus is
          // drained before the thread sleeps. Callbacks run inside this call.
          const int r = sd_bus_process(bus_, nullptr);
          if (r < 0) {
            closeBus(std::string("the connection to the service manager was lost: ") + std::strerror(-r));
            break;
          }
          if (r == 0) break;
        }
      }
      // Slots are let go outside their own callbacks.
      std::erase_if(requests_, [](const auto& e) { return e.second->finished; });

      // A change signal can pass unseen (a busy bus, a match still being set up): a unit that waits
      // for an administrator is also asked for its state every few seconds.
      int watchTimeout = -1;
      const auto watching = [](const auto& e) { return !e.second->finished && e.second->phase == Phase::watching; };
      if (bus_ && std::any_of(requests_.begin(), requests_.end(), watching)) {
        auto now = std::chrono::steady_clock::now();
        // The time of the last question is shared by all watched requests, so they are asked
        // together. It starts at the clock's epoch, so the first watched request is normally asked
        // in the same turn.
        if (now - lastWatchAsk_ >= kWatchInterval) {
          lastWatchAsk_ = now;
          for (auto& e : requests_)
            if (watching(e)) askActiveState(*e.second);
        }
        // With the last question 500 ms ago this gives 2000 - 500 + 1 = 1501 ms. The extra
        // millisecond makes up for the cast rounding down; without it the poll could end just
        // short of the interval and spin with a zero timeout.
        watchTimeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kWatchInterval - (now - lastWatchAsk_)).count()) + 1;
      }

      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
      int timeout = -1;
      if (bus_) {
        fds[1].fd = sd_bus_get_fd(bus_);
        fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
        // The bus gives an absolute CLOCK_MONOTONIC time in microseconds, while poll() wants
        // milliseconds from now. Rounding up avoids waking too early: 1500 µs left becomes (1500 +
        // 999) / 1000 = 2 ms. The cap of 60000 keeps the value within an int; waking early merely
        // costs a turn.
        std::uint64_t until = UINT64_MAX;
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
          timespec ts{};
          ::clock_gettime(CLOCK_MONOTONIC, &ts);
          const std::uint64_t now = std::uint64_t(ts.tv_sec) * 1000000 + std::uint64_t(ts.tv_nsec) / 1000;
          timeout = until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60000));
        }
      }
      // Takes the nearer deadline, with -1 meaning none: a bus timeout of 60000 and a watch
      // timeout of 1501 give 1501.
      if (watchTimeout >= 0 && (timeout < 0 || watchTimeout < timeout)) timeout = watchTimeout;
      ::poll(fds, bus_ ? 2 : 1, timeout);
    }
    // Requests still open at shutdown end without an answer. Their slots are released before the
    // bus is flushed and closed.
    requests_.clear();
    jobMatch_.reset();
    subscribe_.reset();
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
  }

  static constexpr std::chrono::milliseconds kWatchInterval{2000};
  std::chrono::steady_clock::time_point lastWatchAsk_{};
  MainQueue& queue_;
  const Options options_;
  UniqueFd wake_;
  // Guards the two queues, stopping_ and the starting of thread_.
  std::mutex mutex_;
  std::vector<Command> incoming_;
  std::vector<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;

  // The worker's thread only.
  sd_bus* bus_ = nullptr;
  SlotRef jobMatch_;
  SlotRef subscribe_;
  std::map<ActivationDelegate::RequestId, std::unique_ptr<Request>> requests_;
};

SystemdActivator::SystemdActivator(MainQueue& queue, Options options)
    : worker_(std::make_shared<Worker>(queue, std::move(options))) {}

// Letting go of the worker joins its thread, so destruction waits for a blocking call that a job
// has in progress.
SystemdActivator::~SystemdActivator() = default;

void SystemdActivator::submit(ActivationDelegate::RequestId request, ActivationDelegate& delegate) {
  worker_->submit(request, delegate, alive_);
}

namespace {

// A blocking call on the worker's thread; the error's text, empty when it worked.
template <typename... A>
std::string callManager(sd_bus* bus, sd_bus_message** reply, const char* method, const char* types, A... args) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus, kSystemd, kManagerPath, kManager, method, &e, reply, types, args...);
  // A D-Bus error reply fills e with systemd's own words; a local failure such as a lost
  // connection may leave it unset, and then the errno text is used.
  std::string why = r < 0 ? (sd_bus_error_is_set(&e) ? errorText(&e) : std::strerror(-r)) : std::string();
  sd_bus_error_free(&e);
  return why;
}

std::string property(sd_bus* bus, const char* path, const char* iface, const char* name, std::string& why) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  const int r = sd_bus_get_property_string(bus, kSystemd, path, iface, name, &e, &value);
  std::string out = value ? value : "";
  std::free(value);
  // Keeps the first error: if LoadState fails, a later failure of ActiveState does not replace its
  // reason.
  if (r < 0 && why.empty()) why = sd_bus_error_is_set(&e) ? errorText(&e) : std::strerror(-r);
  sd_bus_error_free(&e);
  return out;
}

}  // namespace

void SystemdActivator::readUnit(StateDone done) {
  // The job takes a plain pointer on purpose. A shared one could make the job the last owner, and
  // the Worker would then be destroyed, and try to join itself, on its own thread.
  worker_->run([worker = worker_.get(), alive = std::weak_ptr<int>(alive_), done = std::move(done)](sd_bus* bus, const std::string& noBus) {
    std::optional<UnitState> state;
    std::string why = noBus;
    if (bus) {
      sd_bus_message* reply = nullptr;
      // A unit not loaded yet is loaded by name.
      why = callManager(bus, &reply, "GetUnit", "s", worker->unit().c_str());
      if (!why.empty()) {
        // The reply is reset to null before it is used again. If LoadUnit fails as well, the
        // reason kept is the one from GetUnit.
        reply = sd_bus_message_unref(reply);
        if (callManager(bus, &reply, "LoadUnit", "s", worker->unit().c_str()).empty()) why.clear();
      }
      // The path points into the reply, so the reply is released after the last property has been
      // read.
      const char* path = nullptr;
      if (why.empty() && (sd_bus_message_read(reply, "o", &path) < 0 || !path)) why = "the service manager gave no unit";
      if (why.empty()) {
        UnitState s;
        s.loadState = property(bus, path, kUnit, "LoadState", why);
        s.activeState = property(bus, path, kUnit, "ActiveState", why);
        std::string ignored;  // a unit without a file has no file state
        s.unitFileState = property(bus, path, kUnit, "UnitFileState", ignored);
        if (why.empty()) state = std::move(s);
      }
      sd_bus_message_unref(reply);
    }
    if (!why.empty()) why = "Could not read " + worker->unit() + ": " + why;
    // Either a state or a reason is delivered, not both: the state is set only when the reason is
    // empty.
    worker->queue().post([alive, done, state = std::move(state), why] {
      if (alive.lock()) done(state, why);
    });
  });
}

void SystemdActivator::enableAndStart(CallDone done) {
  worker_->run([worker = worker_.get(), alive = std::weak_ptr<int>(alive_), done = std::move(done)](sd_bus* bus, const std::string& noBus) {
    std::string why = noBus;
    if (bus) {
      sd_bus_message* call = nullptr;
      sd_bus_message* reply = nullptr;
      int r = sd_bus_message_new_method_call(bus, &call, kSystemd, kManagerPath, kManager, "EnableUnitFiles");
      // The call expects a null-terminated list, hence the second element. The strings are copied
      // into the message and are not modified, so casting away const is harmless.
      if (r >= 0) r = sd_bus_message_append_strv(call, std::array<char*, 2>{const_cast<char*>(worker->unit().c_str()), nullptr}.data());
      // The two flags are "runtime" and "force": 0 makes the change last beyond a reboot, 1 lets
      // it replace conflicting links.
      if (r >= 0) r = sd_bus_message_append(call, "bb", 0, 1);
      sd_bus_error e = SD_BUS_ERROR_NULL;
      if (r >= 0) r = sd_bus_call(bus, call, 0, &e, &reply);
      if (r < 0) why = "Could not turn on " + worker->unit() + ": " + (sd_bus_error_is_set(&e) ? errorText(&e) : std::strerror(-r));
      sd_bus_error_free(&e);
      sd_bus_message_unref(call);
      sd_bus_message_unref(reply);
      if (why.empty()) {
        // Starting is attempted only when enabling worked, so the reason names the step that
        // failed.
        why = callManager(bus, nullptr, "StartUnit", "ss", worker->unit().c_str(), "replace");
        if (!why.empty()) why = "Could not start " + worker->unit() + ": " + why;
      }
    }
    worker->queue().post([alive, done, why] {
      if (alive.lock()) done(why);
    });
  });
}

void SystemdActivator::startUnit(CallDone done) {
  worker_->run([worker = worker_.get(), alive = std::weak_ptr<int>(alive_), done = std::move(done)](sd_bus* bus, const std::string& noBus) {
    std::string why = noBus;
    if (bus) {
      // StartUnit returns once the job is queued. An empty reason therefore means the start was
      // accepted, not that the unit is active; readUnit() or submit() tells that.
      why = callManager(bus, nullptr, "StartUnit", "ss", worker->unit().c_str(), "replace");
      if (!why.empty()) why = "Could not start " + worker->unit() + ": " + why;
    }
    worker->queue().post([alive, done, why] {
      if (alive.lock()) done(why);
    });
  });
}

}  // namespace sarn::app
