/*
 * Holds one web address and passes it to an opener, at most once through appeared() and on every
 * request through openInBrowser(), provided it is http or https and has a host.
 */
#include <sarnvpn/web/web_sheet_model.hpp>

#include <platform/http_session.hpp>

namespace sarn::app {

WebSheetModel::WebSheetModel(std::string url) : url_(std::move(url)) {
  if (const auto parts = platform::urlParts(url_)) {
    host_ = parts->host;
    accepted_ = (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
  }
}

bool WebSheetModel::appeared(UrlOpener& opener) {
  if (loaded_ || !accepted_) return false;
  loaded_ = true;  // the one load, whatever the browser makes of it
  return opener.open(url_);
}

bool WebSheetModel::openInBrowser(UrlOpener& opener) const {
  if (!accepted_) return false;
  return opener.open(url_);
}

}  // namespace sarn::app
