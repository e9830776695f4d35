/*
 * Plays an app store's purchase backend over HTTP, with outcomes a test can script. A purchase
 * takes the next queued outcome; a successful one becomes a transaction whose signed JWS stays in
 * the unfinished list until the client finishes it, while a pending one waits for approval first.
 * The C++ methods and the control routes change the same state, guarded by one mutex, so either
 * can steer a run.
 */
#include "store_sim/store_sim.hpp"

#include <esim_service/esim_service.hpp>

#include <algorithm>

namespace sarn::storesim {

using json = nlohmann::json;
using scoring::RecordedRequest;
using scoring::Reply;

std::optional<Outcome> outcomeFrom(std::string_view name) {
  if (name == "verified") return Outcome::verified;
  if (name == "pending") return Outcome::pending;
  if (name == "cancelled") return Outcome::cancelled;
  if (name == "unverified") return Outcome::unverified;
  return std::nullopt;
}

// Verified transactions are signed with key_ and unverified ones with the freshly made forger_, so
// the latter's signatures fail against key_. Both key_ and server_ read options_, which must
// therefore be declared before them.
StoreSim::StoreSim(Options options)
    : options_(std::move(options)),
      key_(options_.key ? *options_.key : scoring::SigningKey::generate()),
      forger_(scoring::SigningKey::generate()),
      server_(options_.server) {
  // The handler keeps this, so the object must stay at its address while server_ can call it.
  for (const char* method : {"GET", "POST"})
    server_.route(method, "/", [this](const RecordedRequest& r) { return route(r); }, true);
}

void StoreSim::queueOutcome(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(outcome);
}

void StoreSim::failFinishes(int n) {
  std::lock_guard lock(mutex_);
  failingFinishes_ = n;
}

void StoreSim::approvePending() {
  std::lock_guard lock(mutex_);
  for (auto& [product, token] : pending_) add(product, token, true);
  pending_.clear();
}

std::string StoreSim::addUnfinished(std::string productID, std::optional<std::string> token, bool verified) {
  std::lock_guard lock(mutex_);
  return add(std::move(productID), std::move(token), verified);
}

// The caller must hold mutex_, since add() takes no lock; next_ gives each transaction its own id.
std::string StoreSim::add(std::string productID, std::optional<std::string> token, bool verified) {
  Transaction t{std::to_string(next_++), std::move(productID), std::move(token), verified, false};
  transactions_.push_back(t);
  return t.id;
}

std::vector<Transaction> StoreSim::transactions() const {
  std::lock_guard lock(mutex_);
  return transactions_;
}

std::size_t StoreSim::purchases() const {
  std::lock_guard lock(mutex_);
  return purchases_;
}

std::string StoreSim::jws(const Transaction& t) const {
  json payload{{"transactionId", t.id}, {"productId", t.productID}, {"purchaseDate", 1767225600000}};
  if (t.token) payload["appAccountToken"] = *t.token;
  return esimservice::signJWS(t.verified ? key_ : forger_, payload.dump());
}

Reply StoreSim::route(const RecordedRequest& r) {
  const auto segments = esimservice::pathSegments(r.target);
  // Matches a path of exactly as many segments as fixed, with * standing for any one:
  // /v1/transactions/7/finish fits the finish route and leaves "7" in segments[2].
  const auto is = [&](std::initializer_list<std::string_view> fixed) {
    if (segments.size() != fixed.size()) return false;
    std::size_t i = 0;
    for (auto f : fixed) {
      if (f != "*" && segments[i] != f) return false;
      ++i;
    }
    return true;
  };
  // Malformed JSON yields a discarded value instead of an exception; it is no object, so the
  // purchase route, the one reader of the body, answers 400.
  const auto body = json::parse(r.body, nullptr, false);
  // Held to the end of the request, so the routes below use add() and the members directly, not
  // the public methods that take the lock themselves.
  std::lock_guard lock(mutex_);

  if (r.method == "GET" && is({"v1", "products"})) {
    json list = json::array();
    for (auto [it, end] = r.query.equal_range("id"); it != end; ++it)
      if (const auto p = options_.products.find(it->second); p != options_.products.end())
        list.push_back({{"id", p->first}, {"display_price", p->second}});
    return Reply::json({{"products", list}});
  }
  if (r.method == "POST" && is({"v1", "purchases"})) {
    if (!body.is_object() || !body.contains("product_id") || !body["product_id"].is_string() ||
        !body.contains("app_account_token") || !body["app_account_token"].is_string())
      return Reply::json({{"error", "product_id and app_account_token required"}}, 400);
    const std::string product = body["product_id"];
    // Refused before the count and the queue are touched, so a bad request does not use up a
    // scripted outcome.
    if (!options_.products.count(product)) return Reply::json({{"error", "unknown product"}}, 404);
    ++purchases_;
    const Outcome outcome = outcomes_.empty() ? Outcome::verified : outcomes_.front();
    if (!outcomes_.empty()) outcomes_.pop_front();
    const std::string token = body["app_account_token"];
    switch (outcome) {
      case Outcome::pending: pending_.emplace_back(product, token); return Reply::json({{"result", "pending"}});
      case Outcome::cancelled: return Reply::json({{"result", "cancelled"}});
      case Outcome::verified:
      case Outcome::unverified: {
        // add() appends and the lock is still held, so back() is the transaction just made.
        const auto id = add(product, token, outcome == Outcome::verified);
        return Reply::json({{"result", "success"}, {"jws", jws(transactions_.back())}, {"transaction_id", id}});
      }
    }
  }
  if (r.method == "GET" && is({"v1", "transactions", "unfinished"})) {
    json list = json::array();
    for (const auto& t : transactions_)
      if (!t.finished) list.push_back(jws(t));
    return Reply::json({{"transactions", list}});
  }
  if (r.method == "POST" && is({"v1", "transactions", "*", "finish"})) {
    const auto it = std::find_if(transactions_.begin(), transactions_.end(), [&](const Transaction& t) { return t.id == segments[2]; });
    if (it == transactions_.end()) return Reply::json({{"error", "unknown transaction"}}, 404);
    // An unknown id gets 404 above without using up a failure. A failed finish leaves the
    // transaction unfinished, so the client can try again: with a count of 2, the third try
    // succeeds.
    if (failingFinishes_ > 0) {
      --failingFinishes_;
      return Reply::json({{"error", "finish failed"}}, 500);
    }
    it->finished = true;
    return Reply::json({{"finished", it->id}});
  }
  // Control for the demo: the next outcome, approving pending purchases, failing finishes.
  if (r.method == "POST" && is({"control", "outcome", "*"})) {
    const auto outcome = outcomeFrom(segments[2]);
    if (!outcome) return Reply::json({{"error", "unknown outcome"}}, 400);
    outcomes_.push_back(*outcome);
    return Reply::json({{"ok", true}});
  }
  if (r.method == "POST" && is({"control", "approve"})) {
    for (auto& [product, token] : pending_) add(product, token, true);
    pending_.clear();
    return Reply::json({{"ok", true}});
  }
  if (r.method == "POST" && is({"control", "fail-finish", "*"})) {
    // Text that is no number gives 0, which turns failures off.
    failingFinishes_ = std::atoi(segments[2].c_str());
    return Reply::json({{"ok", true}});
  }
  return Reply::json({{"error", "not found"}}, 404);
}

}  // namespace sarn::storesim
