/*
 * Keeps secrets by account in the desktop's Secret Service through libsecret, and can tell
 * beforehand whether that service is to be had on the session bus. The calls block, so each
 * operation makes its own Deadline, whose thread cancels the call when the configured timeout runs
 * out. Errors arrive as a GError in an ErrorHolder and leave as its code, or as -1 when that code
 * is 0. Between calls the store holds just its options and the schema.
 */
#include <platform/linux/secret_service_store.hpp>

#include <runtime/log.hpp>

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace sarn::platform::linux_impl {
namespace {

constexpr const char* kSecretServiceLog = "platform::secret_service";
constexpr const char* kAccountAttribute = "account";

// A cancellable that cancels itself when the bound runs out, so no bus call (or an unlock prompt
// nobody answers) can hold the caller longer.
class Deadline {
 public:
  // The thread starts in the body, once the mutex, condition and flag it uses have been
  // constructed.
  explicit Deadline(std::chrono::milliseconds bound) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, bound] {
      std::unique_lock lock(mutex_);
      // The predicate makes spurious wake-ups harmless: the wait returns false just when the bound
      // has passed and finished_ is still unset.
      if (!done_.wait_for(lock, bound, [this] { return finished_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // The order matters: the flag is set under the mutex so the watchdog cannot miss it, and the
  // join comes before the unref because the watchdog may still be cancelling.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watchdog_;
};

// Owns the GError a call may fill in. A code of 0 is ambiguous, as a real error can have it
// (G_IO_ERROR_FAILED is 0), so the store's methods test the pointer.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::int32_t code() const { return error ? error->code : 0; }
  const char* message() const { return error && error->message ? error->message : ""; }
};

// The session bus the way GIO finds it, minus X11 autolaunch, which could start a stray bus.
bool sessionBusConfigured() {
  // A non-empty address is enough here; whether a bus answers there shows when reachable connects.
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::filesystem::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// On true the caller owns *reply and must unref it; on false it is null. Floating args are
// consumed by the call.
bool callBus(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* replyType,
             GCancellable* cancel, int timeoutMs, GVariant** reply) {
  ErrorHolder err;
  *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, replyType, G_DBUS_CALL_FLAGS_NONE, timeoutMs, cancel, &err.error);
  if (!*reply) SARN_LOG_DEBUG(kSecretServiceLog, "{} failed: {}", method, err.message());
  return *reply != nullptr;
}

}  // namespace

// Owns one reference to the libsecret schema. With SECRET_SCHEMA_NONE the schema name takes part
// in matching, so equal accounts under another schema name stay apart.
struct SecretServiceStore::Schema {
  SecretSchema* schema;
  explicit Schema(const std::string& name)
      : schema(secret_schema_new(name.c_str(), SECRET_SCHEMA_NONE, kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING,
                                 nullptr)) {}
  ~Schema() { secret_schema_unref(schema); }
};

SecretServiceStore::SecretServiceStore(Options options)
    : options_(std::move(options)), schema_(std::make_unique<Schema>(options_.schemaName)) {}

// Defined here, where Schema is complete, as the unique_ptr needs that to delete it.
SecretServiceStore::~SecretServiceStore() = default;

// Reachable means that the service runs now or that the bus can start it on demand. One deadline
// spans the connection and both queries, so together they share a single timeout.
bool SecretServiceStore::reachable() {
  if (!sessionBusConfigured()) return false;
  Deadline deadline(options_.timeout);
  ErrorHolder err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &err.error);
  if (!bus) {
    SARN_LOG_DEBUG(kSecretServiceLog, "no session bus: {}", err.message());
    return false;
  }
  // GIO ends the process when its shared bus closes; a vanished session must only cost the keyring.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  const int timeoutMs = int(options_.timeout.count());
  bool found = false;
  GVariant* reply = nullptr;
  if (callBus(bus, "NameHasOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(b)"), deadline.get(),
              timeoutMs, &reply)) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    found = owned;
  }
  // An owned name settles the matter; this second query is for a service that is installed but not
  // yet started. The first reply is already released, so the pointer can be reused.
  if (!found && callBus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), deadline.get(), timeoutMs, &reply)) {
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    // "&s" lends strings that belong to the reply, so the reply is released after the loop.
    const gchar* name = nullptr;
    while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, kSecretServiceName) == 0;
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }
  // Gives back our reference; GIO shares the connection itself.
  g_object_unref(bus);
  return found;
}

SecretLookup SecretServiceStore::lookup(std::string_view account) {
  // A string_view need not end in a zero byte, and the C call needs one.
  const std::string name(account);
  Deadline deadline(options_.timeout);
  ErrorHolder err;
  SecretValue* value =
      secret_password_lookup_binary_sync(schema_->schema, deadline.get(), &err.error, kAccountAttribute, name.c_str(), nullptr);
  // A null value can mean a failure or no such item; the error pointer tells them apart.
  if (err.error) {
    SARN_LOG_INFO(kSecretServiceLog, "lookup failed ({}): {}", err.code(), err.message());
    return {std::nullopt, err.code() ? err.code() : -1};
  }
  if (!value) return {};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Built from pointer and length, so zero bytes inside a secret survive.
  SecretLookup out{std::string(bytes ? bytes : "", bytes ? length : 0), 0};
  secret_value_unref(value);
  return out;
}

std::int32_t SecretServiceStore::store(std::string_view account, std::string_view bytes) {
  const std::string name(account);
  const std::string label = options_.schemaName + " " + name;
  SecretValue* value = secret_value_new(bytes.data(), gssize(bytes.size()), "text/plain");
  Deadline deadline(options_.timeout);
  ErrorHolder err;
  // Storing over an item with the same attributes replaces it inside the service, in one step.
  const gboolean ok = secret_password_store_binary_sync(schema_->schema, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        deadline.get(), &err.error, kAccountAttribute, name.c_str(), nullptr);
  // Our reference goes whether or not the store succeeded.
  secret_value_unref(value);
  if (ok) return 0;
  SARN_LOG_WARN(kSecretServiceLog, "store failed ({}): {}", err.code(), err.message());
  return err.code() ? err.code() : -1;
}

std::int32_t SecretServiceStore::clear(std::string_view account) {
  const std::string name(account);
  Deadline deadline(options_.timeout);
  ErrorHolder err;
  // The return value is also false when nothing matched, so the error alone decides, and clearing
  // an unknown account succeeds.
  secret_password_clear_sync(schema_->schema, deadline.get(), &err.error, kAccountAttribute, name.c_str(), nullptr);
  if (!err.error) return 0;
  SARN_LOG_INFO(kSecretServiceLog, "clear failed ({}): {}", err.code(), err.message());
  return err.code() ? err.code() : -1;
}

}  // namespace sarn::platform::linux_impl
