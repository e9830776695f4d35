// A local stand-in for the platform's in-app purchase store, for tests and the demo: products with
// display prices, purchases tied to an account token with scripted outcomes (verified, pending
// until approved, cancelled, unverified), the transactions not yet finished and finishing them
// (scriptably failing). Transactions are compact JWS signed with an Ed25519 key made per run; an
// unverified one is signed by another key. Over the scoring stand-in's server, every request
// recorded. Never installed.
#pragma once

#include <scoring_service/scoring_service.hpp>

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sarn::storesim {

enum class Outcome { verified, pending, cancelled, unverified };
std::optional<Outcome> outcomeFrom(std::string_view name);

struct Options {
  scoring::Options server;
  // product id -> display price
  std::map<std::string, std::string> products = {{"esim.credit.us-1gb-7d", "$5.49"}, {"esim.credit.us-10gb-30d", "$25.99"},
                                                  {"esim.credit.de-3gb-15d", "$9.99"}};
  std::optional<scoring::SigningKey> key;  // none: one made now
};

struct Transaction {
  std::string id, productID;
  std::optional<std::string> token;
  bool verified = true;
  bool finished = false;
};

class StoreSim {
 public:
  explicit StoreSim(Options options = {});
  std::uint16_t port() const { return server_.port(); }
  std::string base() const { return server_.base(); }
  scoring::ScoringService& server() { return server_; }
  std::string publicKeyHex() const { return key_.publicKeyHex(); }

  // The outcome of the next purchase; without one queued a purchase is verified.
  void queueOutcome(Outcome outcome);
  // The next `n` finish calls fail.
  void failFinishes(int n);
  // Every pending purchase is approved: it becomes an unfinished verified transaction.
  void approvePending();
  // An unfinished transaction as if an earlier run had bought it; its id.
  std::string addUnfinished(std::string productID, std::optional<std::string> token, bool verified = true);
  std::vector<Transaction> transactions() const;
  std::vector<scoring::RecordedRequest> requests() const { return server_.requests(); }
  std::size_t purchases() const;
  void stop() { server_.stop(); }

 private:
  scoring::Reply route(const scoring::RecordedRequest& r);
  std::string jws(const Transaction& t) const;
  std::string add(std::string productID, std::optional<std::string> token, bool verified);  // locked

  Options options_;
  scoring::SigningKey key_;
  scoring::SigningKey forger_;
  mutable std::mutex mutex_;
  std::deque<Outcome> outcomes_;
  int failingFinishes_ = 0;
  std::vector<Transaction> transactions_;
  std::vector<std::pair<std::string, std::optional<std::string>>> pending_;
  std::size_t purchases_ = 0;
  int next_ = 1000;
  scoring::ScoringService server_;
};

}  // namespace sarn::storesim
