// A local stand-in for the account service, for tests and the demo: the scoring stand-in's HTTP
// host (http or https on loopback, scripted replies, recorded requests) with the account routes:
// e-mail sign-in (start mails a six-digit code, which the service hands to `onCode` instead),
// verification, the link status of a client id, account deletion and the web sign-in hand-off.
// Every route wants the app key in "X-App-Key".
#pragma once

#include <scoring_service/scoring_service.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::account_service {

using scoring::RecordedRequest;
using scoring::Reply;

inline constexpr std::string_view kStartPath = "/api/v1/auth/email/start";
inline constexpr std::string_view kVerifyPath = "/api/v1/auth/email/verify";
inline constexpr std::string_view kStatusPath = "/api/v1/me/status";
inline constexpr std::string_view kDeletePath = "/api/v1/account/delete";
inline constexpr std::string_view kHandOffPath = "/api/v1/auth/handoff";

struct Options {
  scoring::Options http;  // address, port and TLS of the host
  std::string appKey = "sarnvpn";
  std::string code;  // the code every start mails; empty: six random digits each time
  std::size_t maxStartsPerEmail = 5;  // further starts for one address get 429
  std::string siteHost;  // the hand-off's link host; empty: the hand-off answers 404
};

class AccountService {
 public:
  // Binds and starts serving at once. Throws std::runtime_error when it cannot.
  explicit AccountService(Options options = {});
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  std::string base(std::string_view host = "127.0.0.1") const { return http_->base(host); }
  std::uint16_t port() const { return http_->port(); }
  // The host: scripted replies (served before the routes), recorded requests, more routes.
  scoring::ScoringService& http() { return *http_; }

  // Called (on a server thread) with each code the service would mail.
  void onCode(std::function<void(const std::string& email, const std::string& code)> callback);
  // The last code mailed to `email` and not yet used.
  std::optional<std::string> pendingCode(const std::string& email) const;
  // Links a client id to an account, as a verification does; the account is made when new.
  void link(const std::string& cid, const std::string& email, const std::string& accountCode);
  // Drops a client id's link, as a sign-out on the web would.
  void unlink(const std::string& cid);
  // Renames the account linked to `cid`, as a change on the web would.
  void renameAccount(const std::string& cid, const std::string& email);
  bool hasAccount(const std::string& email) const;

 private:
  Reply start(const RecordedRequest& r);
  Reply verify(const RecordedRequest& r);
  Reply status(const RecordedRequest& r);
  Reply remove(const RecordedRequest& r);
  Reply handOff(const RecordedRequest& r);
  // The request's JSON object, or the reply that refuses the request.
  std::optional<Reply> refuse(const RecordedRequest& r, nlohmann::json& body, bool needsBody) const;
  std::string newCode();

  Options options_;
  mutable std::mutex lock_;
  std::map<std::string, std::string> pending_;      // e-mail → code
  std::map<std::string, std::size_t> starts_;       // e-mail → codes sent
  std::map<std::string, std::string> accounts_;     // e-mail → account code
  std::map<std::string, std::string> links_;        // client id → e-mail
  std::function<void(const std::string&, const std::string&)> onCode_;
  std::unique_ptr<scoring::ScoringService> http_;   // last: its threads reach the state above
};

}  // namespace sarn::account_service
