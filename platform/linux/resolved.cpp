/*
 * Talks to systemd-resolved over the system bus to set, revert and read DNS settings. One
 * connection, opened by connect() and closed by the destructor, carries the requests of the other
 * methods. The setters return an empty string on success and readable error text otherwise, while
 * the two queries fold failure into false or an empty list. sd-bus reports failure as a negative
 * errno, hence the negated codes in the error paths.
 */
#include <platform/linux/resolved.hpp>

#include <systemd/sd-bus.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <system_error>

namespace sarn::platform::linux_impl {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

// Prefers the peer's message, then the D-Bus error name. Both are null when a call failed without
// filling the error, so the errno text is the fallback.
std::string errorText(int rc, const sd_bus_error& error) {
  if (error.message) return error.message;
  if (error.name) return error.name;
  return std::system_category().message(-rc);
}

// Owns one reply message and one error for a call.
struct Call {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Runs on every return path, so callers may return early; text taken from the error must be
  // copied into a std::string before this.
  ~Call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
};

}  // namespace

std::unique_ptr<ResolvedClient> ResolvedClient::connect(std::string& error) {
  sd_bus* bus = nullptr;
  if (const int rc = sd_bus_open_system(&bus); rc < 0) {
    error = "cannot reach the system bus: " + std::system_category().message(-rc);
    return nullptr;
  }
  error.clear();
  return std::unique_ptr<ResolvedClient>(new ResolvedClient(bus));
}

ResolvedClient::~ResolvedClient() { sd_bus_flush_close_unref(bus_); }

// Asks the bus daemon whether the name has an owner instead of calling the service itself. A
// failed call also counts as not running.
bool ResolvedClient::running() {
  Call call;
  if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         &call.error, &call.reply, "s", kService) < 0)
    return false;
  // sd-bus stores a D-Bus boolean as an int, so a C++ bool here would be overrun.
  int owned = 0;
  return sd_bus_message_read(call.reply, "b", &owned) >= 0 && owned;
}

// Builds the message by hand because the number of servers varies. After the first failure rc
// stays negative and the remaining steps are skipped. Nothing is sent until the whole list has
// been encoded, so one bad address leaves the link's settings untouched.
std::string ResolvedClient::setLinkDNS(int ifindex, const std::vector<std::string>& servers) {
  sd_bus_message* message = nullptr;
  int rc = sd_bus_message_new_method_call(bus_, &message, kService, kPath, kManager, "SetLinkDNS");
  if (rc < 0) return std::system_category().message(-rc);
  // Frees the half-built message on the early returns below.
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> owned(message, sd_bus_message_unref);
  rc = sd_bus_message_append(message, "i", ifindex);
  if (rc >= 0) rc = sd_bus_message_open_container(message, 'a', "(iay)");
  for (const auto& server : servers) {
    if (rc < 0) break;
    std::array<unsigned char, 16> bytes{};
    const int family = server.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (::inet_pton(family, server.c_str(), bytes.data()) != 1) return "not an address: " + server;
    rc = sd_bus_message_open_container(message, 'r', "iay");
    if (rc >= 0) rc = sd_bus_message_append(message, "i", family);
    if (rc >= 0) rc = sd_bus_message_append_array(message, 'y', bytes.data(), family == AF_INET ? 4 : 16);
    if (rc >= 0) rc = sd_bus_message_close_container(message);
  }
  if (rc >= 0) rc = sd_bus_message_close_container(message);
  if (rc < 0) return std::system_category().message(-rc);
  Call call;
  // A timeout of 0 selects the sd-bus default.
  rc = sd_bus_call(bus_, message, 0, &call.error, &call.reply);
  return rc < 0 ? errorText(rc, call.error) : std::string();
}

std::string ResolvedClient::setLinkRoutingAllDomains(int ifindex) {
  Call call;
  // The arguments after ifindex are an array of one entry: the root domain "." with its route-only
  // flag set. Every name falls under the root, so lookups route to this link without adding a
  // search suffix.
  const int rc = sd_bus_call_method(bus_, kService, kPath, kManager, "SetLinkDomains", &call.error, &call.reply, "ia(sb)",
                                    ifindex, 1, ".", 1);
  return rc < 0 ? errorText(rc, call.error) : std::string();
}

std::string ResolvedClient::setLinkDefaultRoute(int ifindex, bool on) {
  Call call;
  const int rc = sd_bus_call_method(bus_, kService, kPath, kManager, "SetLinkDefaultRoute", &call.error, &call.reply,
                                    "ib", ifindex, on ? 1 : 0);
  return rc < 0 ? errorText(rc, call.error) : std::string();
}

std::string ResolvedClient::revertLink(int ifindex) {
  Call call;
  const int rc = sd_bus_call_method(bus_, kService, kPath, kManager, "RevertLink", &call.error, &call.reply, "i", ifindex);
  return rc < 0 ? errorText(rc, call.error) : std::string();
}

// Returns the servers as text, leaving out those of the given link. A failure midway returns what
// was collected so far.
std::vector<std::string> ResolvedClient::dnsServers(int exceptIfindex) {
  std::vector<std::string> out;
  Call call;
  if (sd_bus_get_property(bus_, kService, kPath, kManager, "DNS", &call.error, &call.reply, "a(iiay)") < 0) return out;
  if (sd_bus_message_enter_container(call.reply, 'a', "(iiay)") < 0) return out;
  while (sd_bus_message_enter_container(call.reply, 'r', "iiay") > 0) {
    int ifindex = 0, family = 0;
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read(call.reply, "ii", &ifindex, &family) < 0 ||
        sd_bus_message_read_array(call.reply, 'y', &bytes, &size) < 0)
      break;
    // Must come before the continue below, or the next pass would try to enter a struct from
    // inside this one.
    sd_bus_message_exit_container(call.reply);
    if (ifindex == exceptIfindex) continue;
    // inet_ntop takes no input length, so the size must match the family before it reads. The
    // bytes point into the reply, which call keeps alive.
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
      char text[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(family, bytes, text, sizeof text)) out.emplace_back(text);
    }
  }
  return out;
}

}  // namespace sarn::platform::linux_impl
