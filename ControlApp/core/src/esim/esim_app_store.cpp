/*
 * Sells eSIM plans through the App Store and ties each purchase to the order it pays for. Before
 * buying, purchase() stores the order ID in the shared defaults under the purchase's account
 * token; deliver() then acknowledges the transaction to the service, finishes it with the store
 * and drops the entry, in that order. settleUnfinished() goes the same way for transactions left
 * over from earlier, finding the order by the token alone. Products already looked up are cached
 * under lock_.
 */
#include <sarnvpn/esim/esim_app_store.hpp>

#include <algorithm>
#include <cctype>

namespace sarn::app::esim {

std::string AppStoreFailure::userText(const EsimLocale& locale) const {
  switch (kind) {
    case Kind::server:
    case Kind::store: return text;
    case Kind::unavailable: return locale.text("The App Store can't sell this plan right now. Try Card or Crypto.");
    case Kind::unverified: return locale.text("The App Store couldn't verify this purchase. You were not charged twice; try again.");
  }
  return text;
}

ESimAppStore::ESimAppStore(Parts parts) : parts_(std::move(parts)) {}

// The outer optional says whether the answer is known without asking the store, the inner one
// whether there is a product. A missing store, or one that sells nothing, is a known "no product";
// a cache miss is an outer nullopt.
std::optional<std::optional<platform::StoreProduct>> ESimAppStore::knownProduct(std::string_view id) const {
  if (!parts_.store || parts_.store->sellsNothing()) return std::optional<platform::StoreProduct>();
  std::lock_guard guard(lock_);
  if (const auto it = products_.find(id); it != products_.end()) return std::optional(it->second);
  return std::nullopt;
}

std::optional<platform::StoreProduct> ESimAppStore::product(std::string_view id) {
  if (auto known = knownProduct(id)) return *known;
  // Past the check above parts_.store is set, since a null store counts as known. The lock is not
  // held during this call, so two threads may both ask; emplace keeps the first product and both
  // return it.
  const auto found = parts_.store->products({std::string(id)});
  if (!found || found->empty()) return std::nullopt;  // not stored: a later call asks again
  std::lock_guard guard(lock_);
  return products_.emplace(std::string(id), found->front()).first->second;
}

// Accepts hex digits grouped 8-4-4-4-12 (36 characters, dashes at 8, 13, 18 and 23) and
// upper-cases them, so two spellings of one token give the same map key.
std::optional<std::string> ESimAppStore::canonicalToken(std::string_view token) {
  if (token.size() != 36) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      out += c;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

ESimAppStore::Map ESimAppStore::decodeOrders(const std::optional<platform::plist::Value>& value) {
  const auto* dict = value ? value->get<platform::plist::Dictionary>() : nullptr;
  if (!dict) return {};
  Map out;
  for (const auto& [key, entry] : *dict) {
    const auto* text = entry.get<std::string>();
    if (!text) return {};  // one value of another kind makes the whole map unreadable
    out.emplace(key, *text);
  }
  return out;
}

ESimAppStore::Map ESimAppStore::storedOrders() const {
  if (!parts_.defaults) return {};
  return decodeOrders(parts_.defaults->objectForKey(kOrdersKey));
}

// The change is applied to the map decoded from what update() hands in, not to an earlier
// storedOrders() copy. Without defaults, `change` is never called.
void ESimAppStore::updateOrders(const std::function<void(Map&)>& change) {
  if (!parts_.defaults) return;
  parts_.defaults->update({std::string(kOrdersKey)}, [&](const kit::SharedDefaults::Current& current)
                                                         -> std::optional<kit::SharedDefaults::Changes> {
    const auto it = current.find(kOrdersKey);
    Map map = decodeOrders(it == current.end() ? std::nullopt : it->second);
    change(map);
    kit::Object::Dictionary dict;
    for (const auto& [k, v] : map) dict.emplace(k, kit::Object(v));
    return kit::SharedDefaults::Changes{{std::string(kOrdersKey), kit::Object(std::move(dict))}};
  });
}

void ESimAppStore::forget(std::string_view orderID) {
  updateOrders([&](Map& map) { std::erase_if(map, [&](const auto& entry) { return entry.second == orderID; }); });
}

std::optional<AppStoreFailure> ESimAppStore::deliver(const platform::StoreTransaction& transaction, std::string_view jws,
                                                     std::string_view orderID) {
  // Acknowledge before finishing: if the service fails here, the transaction stays unfinished and
  // its map entry stays too, and settleUnfinished() needs both to try again.
  if (const auto failure = parts_.api.appleAck(orderID, jws))
    return AppStoreFailure{AppStoreFailure::Kind::server, parts_.texts.userMessage(*failure)};
  // A finish the store refused keeps the entry: the next pass hands it over again (the service
  // answers 409, which counts as done) and finishes it then.
  if (parts_.store->finish(transaction)) forget(orderID);
  return std::nullopt;
}

std::variant<ESimAppStore::Outcome, AppStoreFailure> ESimAppStore::purchase(std::string_view productID,
                                                                           std::string_view orderID) {
  if (!product(productID)) return AppStoreFailure{AppStoreFailure::Kind::unavailable, {}};
  const std::string token = ESimAPI::appAccountToken(orderID);
  // Uses the same upper-case form that settleUnfinished() looks up; the store itself gets the
  // token unchanged.
  const std::string key = canonicalToken(token).value_or(token);
  // Written before the purchase, so a purchase that completes later still finds its order.
  updateOrders([&](Map& map) { map[key] = std::string(orderID); });
  auto result = parts_.store->purchase(productID, token);
  switch (result.kind) {
    case platform::StorePurchase::Kind::failed: return AppStoreFailure{AppStoreFailure::Kind::store, result.error};
    case platform::StorePurchase::Kind::unverified: return AppStoreFailure{AppStoreFailure::Kind::unverified, {}};
    // The map entry is left in place on this path, so an approval that comes later can still be
    // matched to its order.
    case platform::StorePurchase::Kind::pending: return Outcome::pending;
    case platform::StorePurchase::Kind::cancelled: return Outcome::cancelled;
    case platform::StorePurchase::Kind::verified: break;
  }
  if (!result.verification) return Outcome::cancelled;
  if (auto failure = deliver(result.verification->transaction, result.verification->jws, orderID)) return *failure;
  return Outcome::purchased;
}

void ESimAppStore::settleUnfinished() {
  if (!parts_.store || parts_.store->sellsNothing()) return;
  for (const auto& v : parts_.store->unfinished()) {
    if (!v.verified || !v.transaction.productID.starts_with(kProductPrefix) || !v.transaction.appAccountToken) continue;
    const auto key = canonicalToken(*v.transaction.appAccountToken);
    if (!key) continue;
    const auto map = storedOrders();  // afresh for each transaction
    const auto it = map.find(*key);
    if (it == map.end()) continue;
    if (parts_.api.appleAck(it->second, v.jws)) continue;  // stays for the next pass
    // `it` points into the local copy of the map, so the order ID stays valid while forget()
    // rewrites the stored one.
    if (parts_.store->finish(v.transaction)) forget(it->second);
  }
}

}  // namespace sarn::app::esim
