// WebSheetModel: a web page the app shows in a sheet. Pages load in the user's browser, not in the
// app: the first time the sheet comes on screen it hands its address to the browser once, and the
// sheet shows the host and the address. Only http and https addresses are taken.
#pragma once

#include <sarnvpn/shell/desktop_services.hpp>

#include <string>

namespace sarn::app {

class WebSheetModel {
 public:
  explicit WebSheetModel(std::string url);

  // Two sheets for the same address are the same sheet.
  const std::string& identity() const { return url_; }
  const std::string& url() const { return url_; }
  // An http or https address with a host; any other (file:, javascript:, a bad text) is refused:
  // nothing is loaded or opened.
  bool accepted() const { return accepted_; }
  // The address's host, empty when it has none.
  const std::string& host() const { return host_; }
  bool loaded() const { return loaded_; }

  // The sheet came on screen: the first time, the page goes to the browser. Whether it did.
  bool appeared(UrlOpener& opener);
  // "Open in Browser": always the address the sheet was made with.
  bool openInBrowser(UrlOpener& opener) const;

 private:
  std::string url_;
  std::string host_;
  bool accepted_ = false;
  bool loaded_ = false;
};

}  // namespace sarn::app
