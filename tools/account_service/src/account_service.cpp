/*
 * Answers the account routes over HTTP and keeps their state in maps guarded by lock_. A start
 * request stores a code for an address and passes it to the callback; verify exchanges that code
 * for an account and ties the client's cid to the address; status and delete then find the address
 * through the cid. Links hold an address rather than an account, so several cids can share one
 * account. Each handler calls refuse() first and goes on only when it returns nothing.
 */
#include "account_service/account_service.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace sarn::account_service {
namespace {

using json = nlohmann::json;

Reply problem(int status, std::string_view detail) { return Reply::json({{"detail", detail}}, status); }

// A missing key and a value that is not a string both come back empty, so callers need one check
// for either.
std::string text(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text is split at the first '@'. "a@b." fails because its domain "b." ends in a dot. front()
// and back() are reached only after a dot was found, so the domain is not empty there.
bool looksLikeEmail(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || email.find(' ') != std::string_view::npos) return false;
  const auto domain = email.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.';
}

// Codes are handled as text throughout, so leading zeros count: "000042" passes and "42" does not.
bool sixDigits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

// Throws when OpenSSL delivers no bytes, so a code is never built from the initial zero.
std::uint32_t randomNumber() {
  std::uint32_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) throw std::runtime_error("no random bytes");
  return n;
}

}  // namespace

// The handlers capture this, so the object must stay where it is for as long as the server runs.
AccountService::AccountService(Options options) : options_(std::move(options)) {
  http_ = std::make_unique<scoring::ScoringService>(options_.http);
  http_->route("POST", std::string(kStartPath), [this](const RecordedRequest& r) { return start(r); });
  http_->route("POST", std::string(kVerifyPath), [this](const RecordedRequest& r) { return verify(r); });
  http_->route("GET", std::string(kStatusPath), [this](const RecordedRequest& r) { return status(r); });
  http_->route("POST", std::string(kDeletePath), [this](const RecordedRequest& r) { return remove(r); });
  http_->route("POST", std::string(kHandOffPath), [this](const RecordedRequest& r) { return handOff(r); });
}

// The server is stopped before the members go, because its handlers use the maps and lock_.
AccountService::~AccountService() { http_->stop(); }

void AccountService::onCode(std::function<void(const std::string&, const std::string&)> callback) {
  std::lock_guard guard(lock_);
  onCode_ = std::move(callback);
}

std::optional<std::string> AccountService::pendingCode(const std::string& email) const {
  std::lock_guard guard(lock_);
  const auto it = pending_.find(email);
  return it == pending_.end() ? std::nullopt : std::optional(it->second);
}

// An address that already has an account keeps its code and accountCode is ignored; the cid is
// pointed at the address either way.
void AccountService::link(const std::string& cid, const std::string& email, const std::string& accountCode) {
  std::lock_guard guard(lock_);
  accounts_.try_emplace(email, accountCode);
  links_[cid] = email;
}

// Only the link goes; the account stays and can be linked again.
void AccountService::unlink(const std::string& cid) {
  std::lock_guard guard(lock_);
  links_.erase(cid);
}

// Moves the account and its links to the new address. The cid's own link is changed last, because
// the loop compares the others with the old address it still holds. If the new address already has
// an account, that one stays.
void AccountService::renameAccount(const std::string& cid, const std::string& email) {
  std::lock_guard guard(lock_);
  const auto it = links_.find(cid);
  if (it == links_.end()) return;
  auto node = accounts_.extract(it->second);
  for (auto& [id, address] : links_)
    if (address == it->second && id != cid) address = email;
  it->second = email;
  if (!node.empty()) {
    node.key() = email;
    accounts_.insert(std::move(node));
  }
}

bool AccountService::hasAccount(const std::string& email) const {
  std::lock_guard guard(lock_);
  return accounts_.contains(email);
}

// An empty result means the handler may go on. The key is checked before the body, so a wrong key
// gets 401 even with broken JSON. Parsing does not throw: bad JSON gives a discarded value, which
// is not an object and ends in 422.
std::optional<Reply> AccountService::refuse(const RecordedRequest& r, json& body, bool needsBody) const {
  if (r.header("X-App-Key") != options_.appKey) return problem(401, "unknown app key");
  if (!needsBody) return std::nullopt;
  body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return problem(422, "body is not a JSON object");
  return std::nullopt;
}

std::string AccountService::newCode() {
  if (!options_.code.empty()) return options_.code;
  std::string code = std::to_string(randomNumber() % 1000000);
  // Pads to six digits: 42 becomes "000042", the length that verify() asks for.
  return std::string(6 - code.size(), '0') + code;
}

Reply AccountService::start(const RecordedRequest& r) {
  json body;
  if (auto no = refuse(r, body, true)) return *no;
  const std::string email = text(body, "email");
  if (!looksLikeEmail(email)) return problem(400, "invalid email");
  if (text(body, "cid").empty()) return problem(400, "cid required");
  std::function<void(const std::string&, const std::string&)> callback;
  std::string code;
  {
    std::lock_guard guard(lock_);
    // Counted before the comparison, so with a limit of 5 the sixth request is refused. A
    // successful verify() clears the count.
    if (++starts_[email] > options_.maxStartsPerEmail) return problem(429, "too many codes");
    code = newCode();
    // A new code replaces the previous one, which stops working.
    pending_[email] = code;
    callback = onCode_;
  }
  // Called on a copy after lock_ is released, so the callback can use the service, for example
  // pendingCode(), without waiting on this request.
  if (callback) callback(email, code);
  return Reply::json({{"ok", true}});
}

Reply AccountService::verify(const RecordedRequest& r) {
  json body;
  if (auto no = refuse(r, body, true)) return *no;
  const std::string email = text(body, "email");
  const std::string code = text(body, "code");
  const std::string cid = text(body, "cid");
  if (!sixDigits(code)) return problem(400, "code must be 6 digits");
  if (cid.empty()) return problem(400, "cid required");
  std::lock_guard guard(lock_);
  const auto it = pending_.find(email);
  if (it == pending_.end()) return problem(401, "code expired or not requested");
  if (it->second != code) return problem(401, "wrong code");
  // A matched code works once; a wrong one returns above and leaves the pending code in place.
  pending_.erase(it);
  starts_.erase(email);
  const std::string number = std::to_string(randomNumber() % 100000000);
  // A returning address keeps its account code and the new number is dropped. For a new one, 1234
  // is padded to "SARN-00001234".
  const auto account = accounts_.try_emplace(email, "SARN-" + std::string(8 - number.size(), '0') + number).first;
  links_[cid] = email;
  return Reply::json({{"ok", true}, {"email", email}, {"account_code", account->second}});
}

Reply AccountService::status(const RecordedRequest& r) {
  json body;
  if (auto no = refuse(r, body, false)) return *no;
  const auto cid = r.query.find("cid");
  if (cid == r.query.end() || cid->second.empty()) return problem(400, "cid required");
  std::lock_guard guard(lock_);
  const auto link = links_.find(cid->second);
  // An unknown cid is a normal answer here, not an error.
  if (link == links_.end()) return Reply::json({{"logged_in", false}});
  return Reply::json({{"logged_in", true}, {"email", link->second}});
}

Reply AccountService::remove(const RecordedRequest& r) {
  json body;
  if (auto no = refuse(r, body, true)) return *no;
  // Only the JSON value true confirms; a missing field reads as null, and the string "true" is
  // refused too.
  if (body.value("confirm", json()) != json(true)) return problem(400, "confirm required");
  const std::string cid = text(body, "cid");
  std::lock_guard guard(lock_);
  const auto link = links_.find(cid);
  if (link == links_.end()) return problem(404, "no account");
  // Copied, because the link it comes from is erased below while the address is still being
  // compared.
  const std::string email = link->second;
  if (body.contains("code") && text(body, "code") != accounts_[email]) return problem(403, "code does not match");
  accounts_.erase(email);
  // Every cid linked to the address is signed out, not just the one that asked.
  std::erase_if(links_, [&email](const auto& entry) { return entry.second == email; });
  return Reply::json({{"ok", true}});
}

Reply AccountService::handOff(const RecordedRequest& r) {
  json body;
  if (auto no = refuse(r, body, true)) return *no;
  if (options_.siteHost.empty()) return problem(404, "no web site");
  return Reply::json({{"url", "https://" + options_.siteHost + "/session/" + std::to_string(randomNumber())}});
}

}  // namespace sarn::account_service
