// Where the app hosts the notification relay, which turns the root daemons' alerts (the spool in
// the shared directory) into desktop notifications while the app runs. The relay is not built
// yet: until it is, starting the host does nothing, and `sarn-notify-relay` runs it alone.
#pragma once

namespace sarn::app {

class AppContext;

class NotificationRelayHost {
 public:
  explicit NotificationRelayHost(AppContext& context) : context_(context) {}
  void start() {}
  AppContext& context() { return context_; }

 private:
  AppContext& context_;
};

}  // namespace sarn::app
