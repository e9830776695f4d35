// The platform's in-app purchase store as the eSIM checkout needs it: products with their display
// prices, a purchase tied to an account token, the signed (JWS) transactions it yields, the
// transactions not yet finished, and finishing one. Calls block: run them off the main queue.
// Linux has no such store: `NoAppStore` sells nothing; `StoreSimAppStore` talks to the local store
// stand-in for tests and the demo.
#pragma once

#include <platform/http_session.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sarn::platform {

struct StoreProduct {
  std::string id;
  std::string displayPrice;  // as the store formats it
};

struct StoreTransaction {
  std::string id;
  std::string productID;
  std::optional<std::string> appAccountToken;  // a UUID text as the store sent it
};

// A transaction with its signed form: verified only when its signature checks out.
struct StoreVerification {
  bool verified = false;
  std::string jws;
  StoreTransaction transaction;
};

struct StorePurchase {
  enum class Kind { verified, unverified, pending, cancelled, failed };
  Kind kind = Kind::cancelled;
  std::optional<StoreVerification> verification;  // verified and unverified
  std::string error;                               // failed: why, one English sentence
};

class AppStore {
 public:
  virtual ~AppStore() = default;
  // True when the store can never sell anything, so a caller may answer without asking.
  virtual bool sellsNothing() const { return false; }
  // The products the store knows among `ids`; none when the store could not be asked.
  virtual std::optional<std::vector<StoreProduct>> products(const std::vector<std::string>& ids) = 0;
  virtual StorePurchase purchase(std::string_view productID, std::string_view appAccountToken) = 0;
  // The transactions the store still reports as unfinished, oldest first.
  virtual std::vector<StoreVerification> unfinished() = 0;
  // Whether the store took the finish.
  virtual bool finish(const StoreTransaction& transaction) = 0;
};

// No store on this platform: no products, nothing unfinished.
class NoAppStore final : public AppStore {
 public:
  bool sellsNothing() const override { return true; }
  std::optional<std::vector<StoreProduct>> products(const std::vector<std::string>&) override { return std::vector<StoreProduct>{}; }
  StorePurchase purchase(std::string_view, std::string_view) override {
    return {StorePurchase::Kind::failed, std::nullopt, "No store is available."};
  }
  std::vector<StoreVerification> unfinished() override { return {}; }
  bool finish(const StoreTransaction&) override { return false; }
};

// The payload of a compact JWS ("header.payload.signature", base64url without padding) whose
// header's "alg" is exactly "EdDSA" and whose Ed25519 signature over "header.payload" verifies
// under `publicKey` (32 raw bytes). None for any other form, algorithm, key or signature.
std::optional<nlohmann::json> verifiedJWSPayload(std::string_view jws, std::string_view publicKey);
// The payload of a compact JWS read without any check; none when it is not one.
std::optional<nlohmann::json> unverifiedJWSPayload(std::string_view jws);
// The transaction a JWS payload describes: "transactionId" and "productId" texts, an optional
// "appAccountToken" text; none otherwise.
std::optional<StoreTransaction> storeTransaction(const nlohmann::json& payload);
// 32 raw bytes from 64 hexadecimal digits; none otherwise.
std::optional<std::string> ed25519KeyFromHex(std::string_view hex);

// The local store stand-in at `base` (loopback only). Transactions are trusted only when signed by
// `publicKey` (32 raw bytes); without a key every purchase and transaction is unverified.
class StoreSimAppStore final : public AppStore {
 public:
  StoreSimAppStore(std::string base, std::optional<std::string> publicKey, std::shared_ptr<const HttpClient> http);
  // The store at the bundle setting's base and key; none unless the base is a loopback http URL.
  static std::unique_ptr<StoreSimAppStore> make(std::string_view base, std::string_view publicKeyHex,
                                                std::shared_ptr<const HttpClient> http);

  std::optional<std::vector<StoreProduct>> products(const std::vector<std::string>& ids) override;
  StorePurchase purchase(std::string_view productID, std::string_view appAccountToken) override;
  std::vector<StoreVerification> unfinished() override;
  bool finish(const StoreTransaction& transaction) override;

 private:
  std::optional<HttpResponse> send(std::string method, std::string path,
                                   std::vector<std::pair<std::string, std::string>> query,
                                   std::optional<nlohmann::json> body) const;
  StoreVerification verification(std::string jws) const;

  std::string base_;
  std::optional<std::string> publicKey_;
  std::shared_ptr<const HttpClient> http_;
};

}  // namespace sarn::platform
