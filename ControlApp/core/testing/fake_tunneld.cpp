// sarn-fake-tunneld: a tunnel daemon for tests of the app's side. The real control-socket server
// over the scripted handler in the shared directory (or --dir), READY=1 through NOTIFY_SOCKET, a
// tunnel that connects on start, byte counters that grow by 2 KiB sent and 4 KiB received per
// "get-stats", and Guardian answers: an empty snapshot and no notes unless scripted. Ends on
// SIGTERM or SIGINT. With --guardian, Guardian messages are logged to and answered from fixture
// files in that folder (sarnvpn/testing/guardian_fixtures.hpp) first.
//
//   sarn-fake-tunneld [--dir DIR] [--bundle ID] [--exit N] [--notify self|child|none] [--guardian DIR]
//
// The environment may give the same: SARN_FAKE_TUNNELD_EXIT, SARN_FAKE_TUNNELD_NOTIFY, and
// SARN_FAKE_TUNNELD_PIDFILE, a file that gets this process's id. SARN_FAKE_TUNNELD_GUARDIAN_GET
// and SARN_FAKE_TUNNELD_GUARDIAN_NOTES name files whose text answers "guardian-get" and
// "guardian-notes", read at each request, so a test may change them between polls.
#include <sarnvpn/testing/guardian_fixtures.hpp>

#include <platform/testing/fake_tunnel_daemon.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/records.hpp>
#include <runtime/log.hpp>
#include <runtime/runtime.hpp>

#include <systemd/sd-daemon.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace sarn;
using platform::Bytes;

std::string env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// The text of the file `path` names, else `fallback`.
std::string scripted(const std::string& path, std::string fallback) {
  if (path.empty()) return fallback;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fallback;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, bundle, guardian, notify = env("SARN_FAKE_TUNNELD_NOTIFY", "self");
  std::string exitCode = env("SARN_FAKE_TUNNELD_EXIT");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--dir") dir = argv[i + 1];
    else if (arg == "--bundle") bundle = argv[i + 1];
    else if (arg == "--exit") exitCode = argv[i + 1];
    else if (arg == "--notify") notify = argv[i + 1];
    else if (arg == "--guardian") guardian = argv[i + 1];
    else {
      std::fprintf(stderr, "sarn-fake-tunneld: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!exitCode.empty()) return std::atoi(exitCode.c_str());
  if (const auto pidFile = env("SARN_FAKE_TUNNELD_PIDFILE"); !pidFile.empty()) std::ofstream(pidFile) << ::getpid() << "\n";

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  log::set_sink(log::stderr_sink());
  const auto brand = kit::BrandRuntime::shared();
  if (dir.empty()) {
    const auto shared = brand->sharedDirectory();
    if (!shared) {
      std::fprintf(stderr, "sarn-fake-tunneld: no shared directory\n");
      return 1;
    }
    dir = shared->string();
  }
  if (bundle.empty()) bundle = brand->tunnelBundleID();

  rt::Runtime runtime(1, 1, "fake-tunneld");
  auto handler = std::make_shared<platform::testing::FakeTunnelHandler>(bundle);
  auto counters = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::string guardianGet = env("SARN_FAKE_TUNNELD_GUARDIAN_GET");
  const std::string guardianNotes = env("SARN_FAKE_TUNNELD_GUARDIAN_NOTES");
  handler->setMessageHook([counters, guardian, guardianGet, guardianNotes](std::string, Bytes data, bool) -> asio::awaitable<platform::ControlResult<std::optional<Bytes>>> {
    const std::string text(data.begin(), data.end());
    if (!guardian.empty())
      if (auto scripted = app::testing::guardianFixtureReply(guardian, text); scripted && *scripted)
        co_return std::move(*scripted);
    std::string reply;
    if (text == "get-stats") {
      const auto n = ++*counters;
      reply = "{\"tx\":" + std::to_string(n * 2048) + ",\"rx\":" + std::to_string(n * 4096) + "}";
    } else if (text == "guardian-get") {
      reply = scripted(guardianGet, kit::GuardianSnapshot().toJSON().dump());
    } else if (text == "guardian-notes") {
      reply = scripted(guardianNotes, "[]");
    } else {
      co_return std::optional<Bytes>();
    }
    co_return std::optional<Bytes>(Bytes(reply.begin(), reply.end()));
  });
  auto server = platform::TunnelControlServer::listen(runtime.executor(), handler, {.directory = dir});
  if (!server) {
    std::fprintf(stderr, "sarn-fake-tunneld: %s\n", server.failure().message.c_str());
    return 1;
  }
  handler->setPublisher([weak = std::weak_ptr<platform::TunnelControlServer>(server.value())](const platform::IdentifiedStatus& s) {
    if (auto srv = weak.lock()) srv->publishStatus(s.identifier, s.status);
  });
  server.value()->start();

  if (notify == "self") {
    sd_notify(0, "READY=1");
  } else if (notify == "child") {
    // From another process: an activator must not take it.
    if (const pid_t child = ::fork(); child == 0) {
      sd_notify(0, "READY=1");
      ::_exit(0);
    } else if (child > 0) {
      ::waitpid(child, nullptr, 0);
    }
  }

  int sig = 0;
  ::sigwait(&stop, &sig);
  server.value()->close();
  return 0;
}
