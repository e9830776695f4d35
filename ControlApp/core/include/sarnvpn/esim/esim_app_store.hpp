// ESimAppStore: the store purchase rail between the platform's purchase store and the eSIM
// service: product lookups (cached; a failed lookup is not), a purchase tied to its order through
// the order's account token, the hand-over of the signed transaction to the service, finishing it,
// and the catch-up pass over transactions left unfinished. The token -> order map lives in the
// app's defaults under "esim.apple.orders". Calls block: run them off the main queue; any thread.
#pragma once

#include <sarnvpn/esim/esim_api.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/app_store.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sarn::app::esim {

struct AppStoreFailure {
  enum class Kind { server, unavailable, unverified, store };
  Kind kind = Kind::unavailable;
  std::string text;  // server: the service's user text; store: the store's own sentence
  // The sentence the checkout shows.
  std::string userText(const EsimLocale& locale) const;
};

class ESimAppStore {
 public:
  static constexpr std::string_view kOrdersKey = "esim.apple.orders";
  static constexpr std::string_view kProductPrefix = "esim.credit.";
  enum class Outcome { purchased, pending, cancelled };
  using Map = std::map<std::string, std::string, std::less<>>;

  struct Parts {
    std::shared_ptr<platform::AppStore> store;
    ESimAPI api;  // the service's default base
    ESimTexts texts;
    std::shared_ptr<kit::SharedDefaults> defaults;  // null: no map is kept
  };
  explicit ESimAppStore(Parts parts);

  // Whether a lookup can be answered without asking: the store sells nothing, or the product is
  // cached. None: ask `product`.
  std::optional<std::optional<platform::StoreProduct>> knownProduct(std::string_view id) const;
  std::optional<platform::StoreProduct> product(std::string_view id);
  std::variant<Outcome, AppStoreFailure> purchase(std::string_view productID, std::string_view orderID);
  std::optional<AppStoreFailure> deliver(const platform::StoreTransaction& transaction, std::string_view jws,
                                         std::string_view orderID);
  void settleUnfinished();
  Map storedOrders() const;
  void forget(std::string_view orderID);

  // The map as stored: a dictionary of texts, else empty.
  static Map decodeOrders(const std::optional<platform::plist::Value>& value);
  // The canonical upper-case form of a UUID text; none when it is not one.
  static std::optional<std::string> canonicalToken(std::string_view token);

 private:
  // Reads the map afresh and writes `change` of it back, under the store's lock.
  void updateOrders(const std::function<void(Map&)>& change);

  Parts parts_;
  mutable std::mutex lock_;
  std::map<std::string, platform::StoreProduct, std::less<>> products_;
};

}  // namespace sarn::app::esim
