// A stand-in for systemd-resolved's link DNS methods on the bus that DBUS_SYSTEM_BUS_ADDRESS names:
// prints each call as one line on standard output, and reports the servers given on the command
// line as its "DNS" property.
//   resolved_stub [ADDRESS...]
#include <systemd/sd-bus.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Filled by main before it opens the bus and only read by dnsProperty after that. Everything runs
// on one thread, so no lock is needed.
std::vector<std::string> g_servers;

// Standard output is block-buffered when it goes to a pipe. Without the flush a reader waiting for
// a line would get nothing while the main loop keeps running.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int setLinkDNS(sd_bus_message* m, void*, sd_bus_error*) {
  int ifindex = 0;
  if (sd_bus_message_read(m, "i", &ifindex) < 0) return -EINVAL;
  std::string line = "SetLinkDNS " + std::to_string(ifindex);
  if (sd_bus_message_enter_container(m, 'a', "(iay)") < 0) return -EINVAL;
  // sd-bus returns 0 at the end of the array, which ends the loop, and a negative value on error,
  // which ends it too. Each struct has to be exited before the next can be entered.
  while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
    int family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    sd_bus_message_read(m, "i", &family);
    sd_bus_message_read_array(m, 'y', &bytes, &size);
    sd_bus_message_exit_container(m);
    // Zeroed so that a family inet_ntop refuses leaves an empty string, and the line gets just a
    // space for that entry.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, text, sizeof text);
    line += std::string(" ") + text;
  }
  say(line);
  return sd_bus_reply_method_return(m, "");
}

int setLinkDomains(sd_bus_message* m, void*, sd_bus_error*) {
  int ifindex = 0;
  if (sd_bus_message_read(m, "i", &ifindex) < 0) return -EINVAL;
  std::string line = "SetLinkDomains " + std::to_string(ifindex);
  if (sd_bus_message_enter_container(m, 'a', "(sb)") < 0) return -EINVAL;
  const char* name = nullptr;
  // sd-bus stores a "b" as an int, so a bool would be too small here. For link 3 with ("corp",
  // true) and ("lan", false) the line is "SetLinkDomains 3 ~corp lan".
  int routing = 0;
  while (sd_bus_message_read(m, "(sb)", &name, &routing) > 0) line += std::string(" ") + (routing ? "~" : "") + name;
  say(line);
  return sd_bus_reply_method_return(m, "");
}

int setLinkDefaultRoute(sd_bus_message* m, void*, sd_bus_error*) {
  int ifindex = 0, on = 0;
  if (sd_bus_message_read(m, "ib", &ifindex, &on) < 0) return -EINVAL;
  say("SetLinkDefaultRoute " + std::to_string(ifindex) + " " + (on ? "true" : "false"));
  return sd_bus_reply_method_return(m, "");
}

int revertLink(sd_bus_message* m, void*, sd_bus_error*) {
  int ifindex = 0;
  if (sd_bus_message_read(m, "i", &ifindex) < 0) return -EINVAL;
  say("RevertLink " + std::to_string(ifindex));
  return sd_bus_reply_method_return(m, "");
}

// The first failure stays in r, skips the remaining appends and is returned to sd-bus. Entries
// carry one more leading int than in SetLinkDNS, the interface index, reported as 0.
int dnsProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const auto& s : g_servers) {
    unsigned char bytes[16];
    const int family = s.find(':') == std::string::npos ? AF_INET : AF_INET6;
    // Text that does not parse is dropped before its struct is opened, so the array stays well
    // formed.
    if (inet_pton(family, s.c_str(), bytes) != 1) continue;
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", 0, family);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes, family == AF_INET ? 4 : 16);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// Each signature must agree with the types its handler reads or appends.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", revertLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("DNS", "a(iiay)", dnsProperty, 0, 0),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) g_servers.emplace_back(argv[i]);
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 1;
  // The object is registered before the name is requested, so whoever sees the name appear finds
  // the methods in place. "ready" follows only once the name is owned.
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", kVtable,
                               nullptr) < 0)
    return 1;
  if (sd_bus_request_name(bus, "org.freedesktop.resolve1", 0) < 0) return 1;
  say("ready");
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    // A positive result means something was handled and more may be queued, so the loop waits only
    // after 0.
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
