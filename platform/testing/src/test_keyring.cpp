/*
 * Runs a throwaway gnome-keyring daemon on the session bus so that tests can use a real Secret
 * Service. Construction checks that the bus is marked private, starts the daemon with its
 * directories under a temporary home, feeds it the password through a pipe and waits until it owns
 * the secrets name. Locking and unlocking then look up the default collection afresh and send
 * D-Bus calls to that daemon, a failed call becoming an exception. The destructor stops the
 * process and reaps it, so the object has to outlive each use of the keyring.
 */
#include <platform/testing/test_keyring.hpp>

#include <libsecret/secret.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sarn::platform::testing {
namespace {

constexpr const char* kDaemon = "gnome-keyring-daemon";

std::optional<std::string> findProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The bound is <= so that the last entry is tried too: with no further ':' end becomes
  // dirs.size(), and start then moves one past it and ends the loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

struct Error {
  GError* error = nullptr;
  ~Error() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// The caller owns one reference and has to unref it. GLib makes the process exit when a connection
// from g_bus_get_sync closes, hence the switch to FALSE: a dying bus must not take the test run
// down.
GDBusConnection* sessionBus() {
  Error err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
  if (!bus) throw std::runtime_error("no session bus: " + err.text());
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// A failed or timed-out query counts as "not owned", which lets the constructor simply poll this
// until its deadline.
bool nameOwned(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Never returns null: the caller gets a reply to unref, or an exception carrying the method name
// and the D-Bus error text.
GVariant* call(GDBusConnection* bus, const char* path, const char* iface, const char* method, GVariant* args,
               const GVariantType* type) {
  Error err;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, iface, method, args, type,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err.error);
  if (!reply) throw std::runtime_error(std::string(method) + " failed: " + err.text());
  return reply;
}

std::string defaultCollectionPath(GDBusConnection* bus) {
  GVariant* reply = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                         g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
  const gchar* path = nullptr;
  // "&o" lends a pointer into the reply, so the path is copied before the unref.
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  // The Secret Service answers ReadAlias with "/" when the alias points to no collection.
  if (out == "/") throw std::runtime_error("the keyring has no default collection");
  return out;
}

}  // namespace

std::optional<std::string> TestKeyring::unavailableReason() {
  // The marker is checked before the daemon is looked for, and the constructor refuses to go on
  // without it, so no daemon is started on a session bus not marked as private.
  const char* marker = std::getenv(kPrivateBusEnv);
  if (!marker || std::string_view(marker) != "1")
    return std::string("not running under the tests' private session bus (") + kPrivateBusEnv + "=1 via dbus-run-session)";
  if (!findProgram(kDaemon)) return std::string(kDaemon) + " is not installed (package gnome-keyring)";
  return std::nullopt;
}

bool TestKeyring::required() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

TestKeyring::TestKeyring() {
  if (auto why = unavailableReason()) throw std::runtime_error(*why);
  const auto runtime = home_.path() / "runtime";
  const auto data = home_.path() / "data";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(data);
  ::chmod(runtime.c_str(), 0700);
  int in[2];
  // Close-on-exec drops both pipe ends in the daemon, while the dup2 copy on descriptor 0 stays
  // open. If the daemon inherited the write end, its stdin would never reach end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string daemon = *findProgram(kDaemon);
  const std::string homeEnv = "HOME=" + home_.path().string(), dataEnv = "XDG_DATA_HOME=" + data.string(),
                    runtimeEnv = "XDG_RUNTIME_DIR=" + runtime.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::execl(daemon.c_str(), daemon.c_str(), "--foreground", "--unlock", "--components=secrets", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  // With --unlock the daemon reads the password from stdin up to end of file, so the write end is
  // closed right after the write and no newline is added.
  const std::string password = kPassword;
  (void)!::write(in[1], password.data(), password.size());
  ::close(in[1]);

  GDBusConnection* bus = sessionBus();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool up = false;
  // Ownership is tested before the time, so a name taken during the last sleep still counts.
  while (!(up = nameOwned(bus)) && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has exited, for example with 127 after a failed exec, and is now reaped.
      // Clearing pid_ keeps the code below from signalling a process id that may be reused.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_object_unref(bus);
  if (!up) {
    // The destructor does not run when the constructor throws, so the child is stopped and reaped
    // here.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets within 20 s");
  }
}

TestKeyring::~TestKeyring() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

void TestKeyring::lockDefaultCollection() {
  GDBusConnection* bus = sessionBus();
  const std::string collection = defaultCollectionPath(bus);
  GVariantBuilder objects;
  // g_variant_new("(ao)") consumes this builder, so it needs no clearing afterwards.
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", collection.c_str());
  GVariant* reply = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"));
  g_variant_unref(reply);
  g_object_unref(bus);
}

void TestKeyring::unlockDefaultCollection() {
  GDBusConnection* bus = sessionBus();
  const std::string collection = defaultCollectionPath(bus);
  // A plain session of this connection carries the password to gnome-keyring's unlock call.
  GVariant* opened = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  // The session path points into the reply and must be copied before the reply is released.
  const std::string sessionPath = session;
  g_variant_unref(output);
  g_variant_unref(opened);
  const std::string password = kPassword;
  // The secret is a struct of session path, parameters, value and content type. A plain session
  // encrypts nothing, so the parameters are an empty byte array and the value is the password's
  // own bytes.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", sessionPath.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  GVariant* reply = call(bus, "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), secret),
                         G_VARIANT_TYPE("()"));
  g_variant_unref(reply);
  g_object_unref(bus);
}

}  // namespace sarn::platform::testing

#if defined(__SANITIZE_ADDRESS__)
// GIO and libsecret keep per-process type and proxy data they never free; not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its unmangled C name and ignores leaks whose stack passes
  // through a module matching one of these lines.
  return "leak:libgio-2.0.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libsecret-1.so\n";
}
#endif
