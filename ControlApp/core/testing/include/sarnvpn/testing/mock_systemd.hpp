// A python3-dbusmock systemd (its "systemd" template) on the test's private session bus, and the
// test's own connection to script it: units, their properties, manager methods replaced by Python
// code, and the calls the manager received.
#pragma once

#include <platform/testing/child_process.hpp>
#include <runtime/testing/eventually.hpp>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sarn::app::testing {

// Runs a mock service manager in a child process and drives it over D-Bus, so code that talks to
// systemd can be tested without the real one. The constructor starts the process and opens the
// bus, but the mock claims its name some time later, so wait for ready() before any other call.
// Setup goes through the mock's own interface by way of call(), which reports errors as test
// failures, while lookups return an empty or negative value instead.
class MockSystemd {
 public:
  static constexpr const char* kSystemd = "org.freedesktop.systemd1";
  static constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
  static constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
  static constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
  static constexpr const char* kMock = "org.freedesktop.DBus.Mock";

  // `python`: the interpreter that has dbusmock.
  explicit MockSystemd(const char* python) : process_({python, "-m", "dbusmock", "--session", "--template", "systemd"}) {
    if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("no session bus");
  }
  ~MockSystemd() { sd_bus_flush_close_unref(bus_); }
  MockSystemd(const MockSystemd&) = delete;
  MockSystemd& operator=(const MockSystemd&) = delete;

  bool ready() {
    using namespace std::chrono_literals;
    // Asks the bus itself whether the name has an owner, which works before the mock is up. A
    // failed call leaves `has` at 0 and counts as not ready yet.
    return sarn::testing::eventually([&] {
      sd_bus_message* reply = nullptr;
      int has = 0;
      if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             nullptr, &reply, "s", kSystemd) >= 0)
        sd_bus_message_read(reply, "b", &has);
      sd_bus_message_unref(reply);
      return has != 0;
    }, 20s);
  }
  std::string errors() { return process_.errorOutput(); }

  // An inactive, loaded unit; its object path.
  std::string addUnit(const char* name) {
    call(kManagerPath, "AddMockUnit", "s", name);
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    std::string out;
    if (sd_bus_call_method(bus_, kSystemd, kManagerPath, kManager, "GetUnit", nullptr, &reply, "s", name) >= 0 &&
        sd_bus_message_read(reply, "o", &path) >= 0 && path)
      out = path;
    sd_bus_message_unref(reply);
    return out;
  }
  // Replaces a manager method with Python code (`self`, `args`, `objects`; `ret` is the answer).
  void script(const char* method, const char* in, const char* out, const std::string& code) {
    call(kManagerPath, "AddMethod", "sssss", kManager, method, in, out, code.c_str());
  }
  void refuse(const char* method, const char* in, const char* out, const char* error, const char* message) {
    // Both texts are pasted into single-quoted Python strings, so they must not contain a single
    // quote. Error "a.B" with message "no" gives: raise dbus.exceptions.DBusException('no',
    // name='a.B').
    script(method, in, out, std::string("raise dbus.exceptions.DBusException('") + message + "', name='" + error + "')");
  }
  void addUnitProperty(const std::string& unitPath, const char* name, const char* value) {
    call(unitPath.c_str(), "AddProperty", "ssv", kUnit, name, "s", value);
  }
  // Changes a unit's property as systemd announces it.
  void setUnitProperty(const std::string& unitPath, const char* name, const char* value) {
    // The 1 is the number of dictionary entries that follow: one name with a string variant.
    call(unitPath.c_str(), "UpdateProperties", "sa{sv}", kUnit, 1, name, "s", value);
  }
  int callsOf(const char* method) {
    sd_bus_message* reply = nullptr;
    // Stays -1 when the query fails, so a failure cannot be mistaken for a method that received no
    // calls.
    int n = -1;
    if (sd_bus_call_method(bus_, kSystemd, kManagerPath, kMock, "GetMethodCalls", nullptr, &reply, "s", method) >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(tav)") >= 0) {
      n = 0;
      while (sd_bus_message_skip(reply, "(tav)") > 0) ++n;
    }
    sd_bus_message_unref(reply);
    return n;
  }

 private:
  template <typename... A>
  void call(const char* path, const char* method, const char* types, A... args) {
    // A failure is recorded without ending the test, so the caller carries on. The arguments must
    // match `types` exactly, as sd-bus reads them as C varargs.
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus_, kSystemd, path, kMock, method, &e, nullptr, types, args...);
    if (r < 0) ADD_FAILURE() << method << " failed: " << (e.message ? e.message : std::strerror(-r));
    sd_bus_error_free(&e);
  }

  // Declared before the bus, so the process starts first and is destroyed after the destructor has
  // closed the connection.
  platform::testing::ChildProcess process_;
  sd_bus* bus_ = nullptr;
};

}  // namespace sarn::app::testing
