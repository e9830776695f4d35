/*
 * Answers the plan service's requests from fixture JSON and from maps held in memory. GET, POST
 * and DELETE requests all reach route(), which splits the raw target into segments, takes mutex_
 * for the whole request and tries one route after another, ending in 404. Destinations are built
 * once, while a device's eSIM list is created the first time it is asked for. An order starts as
 * pending, is moved by the apple and control routes, and on provisioning adds an eSIM both to
 * itself and to its device's list.
 */
#include "esim_service/esim_service.hpp"

#include <platform/app_store.hpp>
#include <runtime/base64.hpp>

#include <algorithm>
#include <memory>

namespace sarn::esimservice {
namespace {

using json = nlohmann::json;

// Returns -1 for anything but a hex digit, which decoded() uses to recognise a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one segment: "%2F" becomes 2 * 16 + 15 = 47, a slash. Malformed or cut-off
// escapes such as "%G1" or a final "%4" are copied unchanged, and '+' stays a plus.
std::string decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // i + 2 has to be a valid index, since both digits are read before they are decoded.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A negative mb means unlimited, which is sent as data_mb 0 with the flag set. The line is the
// text to show: 5120 MB at level "number" with 100 minutes and 50 SMS over 30 days gives "5 GB +
// 100 min + 50 SMS · 30 days".
json plan(const std::string& dest, const std::string& slug, std::int64_t mb, std::int64_t days, std::int64_t cents,
          const std::string& level = "data", std::int64_t voice = 0, std::int64_t sms = 0) {
  const bool unlimited = mb < 0;
  // Whole multiples of 1024 are shown in GB, anything else in MB: 3072 gives "3 GB", 1536 gives
  // "1536 MB".
  std::string line = unlimited ? "Unlimited" : (mb % 1024 ? std::to_string(mb) + " MB" : std::to_string(mb / 1024) + " GB");
  if (level != "data") line += " + " + std::to_string(voice) + " min + " + std::to_string(sms) + " SMS";
  line += " \u00B7 " + std::to_string(days) + " days";
  return {{"slug", slug}, {"destination_id", dest}, {"operator", "Fixture Mobile"}, {"level", level},
          {"data_mb", unlimited ? 0 : mb}, {"unlimited", unlimited}, {"days", days}, {"voice_min", voice},
          {"sms", sms}, {"line", line}, {"fair_use", "Speeds may slow after heavy use."}, {"price_cents", cents},
          {"apple_product_id", "esim.credit." + slug}, {"apple_price_cents", cents + 100}};
}

json destination(const std::string& id, const std::string& kind, const std::string& name, json plans) {
  // The plan count is read here, before plans is moved into the object at the end.
  json d{{"id", id}, {"kind", kind}, {"name", name}, {"flag", "\U0001F30D"}, {"has_5g", true}, {"popularity", 1},
         {"plan_count", plans.size()}, {"networks", json::array({json{{"name", "Fixture Mobile"}, {"types", {"4G", "5G"}}}})}};
  std::int64_t from = 0;
  // Finds the lowest price, with 0 standing for none seen yet: 450, 2500, 4000 and 2900 give 450.
  // A destination without plans keeps 0.
  for (const auto& p : plans) from = from == 0 ? p["price_cents"].get<std::int64_t>() : std::min(from, p["price_cents"].get<std::int64_t>());
  d["from_cents"] = from;
  d["plans"] = std::move(plans);
  return d;
}

Reply notFound() { return Reply::json({{"detail", "not found"}}, 404); }

// JWS uses the URL-safe alphabet without padding, so '+' and '/' are swapped and the trailing '='
// signs removed.
std::string toBase64url(std::string_view bytes) {
  std::string text = base64::encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace

// A key that cannot be read from its hex text gives false, just as a bad signature does.
bool verifyJWS(std::string_view jws, std::string_view publicKeyHex) {
  const auto key = platform::ed25519KeyFromHex(publicKeyHex);
  return key && platform::verifiedJWSPayload(jws, *key).has_value();
}

std::string signJWS(const scoring::SigningKey& key, std::string_view payload) {
  // The signature covers the encoded text, not the raw payload, so the very string that was signed
  // must also be the one sent.
  const std::string signedPart = toBase64url(R"({"alg":"EdDSA","typ":"JWT"})") + "." + toBase64url(payload);
  return signedPart + "." + toBase64url(key.sign(signedPart));
}

// Splits before decoding, so an encoded slash cannot start a new segment. Empty segments are
// dropped: "//v1/orders/?a=b" gives {"v1", "orders"}.
std::vector<std::string> pathSegments(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < target.size()) {
    // min() turns "no further slash" into the end of the target, so the last segment needs no
    // special case.
    const auto slash = std::min(target.find('/', pos), target.size());
    if (slash > pos) out.push_back(decoded(target.substr(pos, slash - pos)));
    pos = slash + 1;
  }
  return out;
}

// The order of entries matters. Countries are picked by index below and in fixtureCollections(),
// and the first US plans serve as the default top-ups, so new entries belong at the end.
json fixtureDestinations() {
  json countries = json::array({
      destination("US", "country", "United States",
                  {plan("US", "us-1gb-7d", 1024, 7, 450), plan("US", "us-10gb-30d", 10240, 30, 2500),
                   plan("US", "us-unl-7d", -1, 7, 4000), plan("US", "us-number-30d", 5120, 30, 2900, "number", 100, 50)}),
      destination("DE", "country", "Germany", {plan("DE", "de-3gb-15d", 3072, 15, 900)}),
      destination("CW", "country", "Cura\u00E7ao", {plan("CW", "cw-1gb-7d", 1024, 7, 600)}),
      destination("GB", "country", "United Kingdom", {plan("GB", "gb-2gb-7d", 2048, 7, 700)}),
      destination("UK", "country", "United Kingdom", json::array()),  // a second entry with the same name
  });
  // Index 1 is Germany, which becomes the country that states it offers no number.
  countries[1]["has_number"] = false;
  json regions = json::array({destination("europe", "region", "Europe", {plan("europe", "eu-5gb-30d", 5120, 30, 1900)}),
                              destination("world", "region", "World", {plan("world", "world-1gb-7d", 1024, 7, 900)}),
                              destination("global", "global", "Global", {plan("global", "global-3gb-30d", 3072, 30, 2400)})});
  regions[0]["countries"] = {"DE", "FR", "IT"};
  // The popular list holds a copy of the United States entry, so findDestination() need not search
  // it.
  return {{"countries", countries}, {"regions", regions}, {"popular", json::array({countries[0]})}};
}

// The two entries differ on purpose in shape: "summer" has a subtitle, a full timestamp as its
// start and a destination, while "ski" has plain dates and neither of the others.
json fixtureCollections() {
  return {{"collections", json::array({json{{"id", "summer"}, {"title", "Summer in Europe"}, {"subtitle", "Sun and trains"},
                                            {"starts", "2026-06-01T00:00:00Z"}, {"ends", "2026-08-31"},
                                            {"destinations", json::array({fixtureDestinations()["countries"][1]})}},
                                       json{{"id", "ski"}, {"title", "Ski season"}, {"starts", "2026-12-01"}, {"ends", "2027-03-31"}}})}};
}

// One active, one pending and one expired eSIM. The ICCIDs are the same for every device; only
// device_id changes. Their order ids begin with "fixture-" and are not in orders_, so looking one
// up as an order gives 404.
json fixtureESims(const std::string& deviceId) {
  auto esim = [&](const std::string& iccid, const std::string& status, json usage) {
    json e{{"iccid", iccid}, {"order_id", "fixture-" + iccid}, {"plan_slug", "us-1gb-7d"}, {"destination_id", "US"},
           {"destination", "United States"}, {"line", "1 GB \u00B7 7 days"}, {"flag", "\U0001F1FA\U0001F1F8"},
           {"status", status}, {"lpa", "LPA:1$smdp.example$" + iccid}, {"smdp", "smdp.example"}, {"matching_id", iccid},
           {"apn", "fixture"}, {"level", "data"}, {"days", 7}, {"device_id", deviceId}};
    // The pending eSIM has no usage key at all, rather than a null one.
    if (!usage.is_null()) e["usage"] = std::move(usage);
    return e;
  };
  return json::array({esim("8901000000000000001", "active", {{"remaining", 512}, {"total", 1024}, {"status", "ACTIVE"}, {"expired_at", "2099-01-01T00:00:00Z"}}),
                      esim("8901000000000000002", "pending", nullptr),
                      esim("8901000000000000003", "expired", {{"remaining", 0}, {"total", 1024}, {"status", "EXPIRED"}, {"expired_at", "2020-01-01"}})});
}

ESimService::ESimService(Options options)
    : options_(std::move(options)), destinations_(fixtureDestinations()), server_(options_.server) {
  // One handler on "/" serves each method, because route() does its own matching on decoded
  // segments. The handler captures this, so the service must not move. server_ is declared last
  // and therefore goes first on destruction, before the maps the handler uses.
  for (const char* method : {"GET", "POST", "DELETE"})
    server_.route(method, "/", [this](const RecordedRequest& r) { return route(r); }, true);
}

// The caller must hold mutex_. The reference stays valid when other devices are added, since
// std::map does not move its entries; the claim route holds two at once.
nlohmann::json& ESimService::deviceESims(const std::string& deviceId) {
  const auto it = esimsByDevice_.find(deviceId);
  // An empty list still counts as known, so a device whose eSIMs were claimed away does not get
  // the fixtures back.
  if (it != esimsByDevice_.end()) return it->second;
  return esimsByDevice_[deviceId] = fixtureESims(deviceId);
}

// Reads orders_ without locking, so it may be called only with mutex_ held, as route() does.
Reply ESimService::orderReply(const std::string& id) {
  const auto it = orders_.find(id);
  return it == orders_.end() ? notFound() : Reply::json(it->second);
}

Reply ESimService::route(const RecordedRequest& r) {
  const auto s = pathSegments(r.target);
  // Parsing does not throw; an empty or broken body gives a discarded value, for which is_object()
  // is false.
  const auto body = json::parse(r.body, nullptr, false);
  // A missing parameter reads as an empty string, the same as one sent without a value.
  const auto query = [&](const char* key) {
    const auto it = r.query.find(key);
    return it == r.query.end() ? std::string() : it->second;
  };
  // Held until the reply is built. The mutex is not recursive, so the helpers called from here
  // must not lock it again.
  std::lock_guard lock(mutex_);
  // The path is exactly these segments, "*" standing for any one.
  const auto is = [&](std::initializer_list<std::string_view> fixed) {
    // The lengths must be equal, which is why a matching route can read s[2] or s[3] without a
    // further check.
    if (s.size() != fixed.size()) return false;
    std::size_t i = 0;
    for (auto f : fixed) {
      if (f != "*" && s[i] != f) return false;
      ++i;
    }
    return true;
  };
  // The pointer leads into destinations_, whose entries stay as built, so it remains valid for the
  // rest of the request.
  const auto findDestination = [&](const std::string& id) -> const json* {
    for (const char* list : {"countries", "regions"})
      for (const auto& d : destinations_[list])
        if (d["id"] == id) return &d;
    return nullptr;
  };

  if (r.method == "GET" && is({"v1", "destinations"})) {
    // Works on a copy, because plans are stripped from the listing but must stay in the stored
    // catalogue. Clients still see plan_count and from_cents.
    json catalog = destinations_;
    for (const char* list : {"countries", "regions", "popular"})
      for (auto& d : catalog[list]) d.erase("plans");
    return Reply::json(catalog);
  }
  if (r.method == "GET" && is({"v1", "destinations", "*"})) {
    const json* d = findDestination(s[2]);
    return d ? Reply::json(*d) : notFound();
  }
  if (r.method == "GET" && is({"v1", "collections"})) {
    json all = fixtureCollections();
    for (auto& c : all["collections"]) c.erase("destinations");
    return Reply::json(all);
  }
  if (r.method == "GET" && is({"v1", "collections", "*"})) {
    const json all = fixtureCollections();  // kept alive: a range over a part of a temporary dangles
    for (const auto& c : all["collections"])
      if (c["id"] == s[2]) return Reply::json(c);
    return notFound();
  }
  if (r.method == "GET" && is({"v1", "search"})) {
    json best = json::array(), also = json::array();
    std::string q = query("q");
    // tolower() is undefined for negative values, so each byte goes in as unsigned char; names
    // such as "Curaçao" contain bytes that need this.
    std::transform(q.begin(), q.end(), q.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* list : {"countries", "regions"})
      for (auto d : destinations_[list]) {
        std::string name = d["name"];
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // d is a copy made by the loop, so the stored destination keeps its plans.
        d.erase("plans");
        // Names that start with the query go to "best", other matches to "also". "united" puts the
        // United States and both United Kingdom entries in best; "king" puts the latter two in
        // also. An empty query matches nothing.
        if (!q.empty() && name.starts_with(q)) best.push_back(d);
        else if (!q.empty() && name.find(q) != std::string::npos) also.push_back(d);
      }
    return Reply::json({{"best", best}, {"also", also}});
  }
  if (r.method == "GET" && is({"v1", "recommend"})) {
    const json* d = findDestination(query("dest"));
    // The first plan is read below, so a destination without any, such as "UK", has to end here.
    if (!d || (*d)["plans"].empty()) return notFound();
    const auto& p = (*d)["plans"][0];
    // The division drops the fraction: 450 / 7 gives 64. days repeats the query and is 0 when it
    // is absent or not a number.
    return Reply::json({{"plan", p}, {"need_gb", 3.5}, {"reason", "Fits your trip."},
                        {"per_day_cents", p["price_cents"].get<std::int64_t>() / 7}, {"days", std::atoll(query("days").c_str())}});
  }
  if (r.method == "GET" && is({"v1", "esims"})) {
    // This read can also write: the first request for a device creates its fixtures, which makes
    // its ICCIDs known to the top-up route.
    return Reply::json({{"esims", deviceESims(query("device_id"))}});
  }
  if (r.method == "GET" && is({"v1", "esims", "*", "topups"})) {
    // A known eSIM's top-ups are its destination's data plans; any other ICCID gets two US plans.
    for (const auto& [device, list] : esimsByDevice_)
      for (const auto& e : list)
        if (e.value("iccid", "") == s[2])
          if (const json* d = findDestination(e.value("destination_id", ""))) {
            // For a United States eSIM this gives three plans, since the fourth has level
            // "number".
            json plans = json::array();
            for (const auto& p : (*d)["plans"])
              if (p["level"] == "data") plans.push_back(p);
            return Reply::json({{"topups", plans}});
          }
    const json* us = findDestination("US");
    return Reply::json({{"topups", json::array({(*us)["plans"][0], (*us)["plans"][1]})}});
  }
  if (r.method == "POST" && is({"v1", "account", "code"})) {
    if (!body.is_object() || !body.contains("device_id")) return Reply::json({{"error", "device_id missing"}}, 400);
    // The suffix is 34 plus the number of codes waiting to be claimed, so the first code is
    // "AB12-CD34".
    const std::string code = "AB12-CD" + std::to_string(34 + codes_.size());
    codes_[code] = body["device_id"];
    return Reply::json({{"code", code}});
  }
  if (r.method == "POST" && is({"v1", "account", "claim"})) {
    if (!body.is_object() || !body["code"].is_string() || !body["device_id"].is_string())
      return Reply::json({{"error", "code missing"}}, 400);
    const auto from = codes_.find(body["code"].get<std::string>());
    if (from == codes_.end()) return Reply::json({{"error", "code expired"}}, 400);
    auto& source = deviceESims(from->second);
    // A device first seen here receives its own three fixtures before the claimed eSIMs are added
    // behind them.
    auto& target = deviceESims(body["device_id"].get<std::string>());
    // Counted before the source list is replaced, or the reply would report 0.
    const auto moved = source.size();
    for (auto& e : source) target.push_back(std::move(e));
    // The moved entries leave nulls behind, so the list is replaced. It is emptied rather than
    // erased, because deviceESims() would fill a missing one with fixtures again.
    source = json::array();
    // A code can be claimed once; a second attempt gets "code expired".
    codes_.erase(from);
    return Reply::json({{"ok", true}, {"moved", moved}});
  }
  if (r.method == "GET" && is({"v1", "discounts", "check"})) {
    const auto it = options_.discounts.find(query("code"));
    // An unknown code is answered with status 200 and ok false, not with an error status.
    if (it == options_.discounts.end()) return Reply::json({{"ok", false}, {"reason", "Unknown code"}});
    // Off the plan's price when the plan is known; a code in `codesWithoutTotal` leaves the total out.
    std::int64_t price = 0;
    for (const char* list : {"countries", "regions"})
      for (const auto& d : destinations_[list])
        for (const auto& p : d["plans"])
          if (p["slug"] == query("plan_slug")) price = p["price_cents"];
    // The stored value is a percentage: "SAVE10" on a price of 450 takes off 450 * 10 / 100 = 45
    // and leaves 405. price is still 0 when no plan matched, and then no total is sent.
    const std::int64_t off = price > 0 ? price * it->second / 100 : it->second;
    json reply{{"ok", true}, {"code", it->first}, {"discount_cents", off}};
    if (price > 0 && !options_.codesWithoutTotal.count(it->first)) reply["total_cents"] = price - off;
    return Reply::json(reply);
  }
  if (r.method == "POST" && is({"v1", "orders"})) {
    if (!body.is_object() || !body["plan_slug"].is_string()) return Reply::json({{"error", "plan_slug missing"}}, 400);
    const json* found = nullptr;
    for (const char* list : {"countries", "regions"})
      for (const auto& d : destinations_[list])
        for (const auto& p : d["plans"])
          if (p["slug"] == body["plan_slug"]) found = &p;
    if (!found) return notFound();
    // The number is taken only once the plan is known, so refused requests use none and the first
    // order is "ord-1".
    const std::string id = "ord-" + std::to_string(nextOrder_++);
    std::int64_t amount = (*found)["price_cents"];
    // list_cents keeps the full price, while amount may still be lowered by a discount.
    json created{{"order_id", id}, {"list_cents", amount}, {"pay_url", "/pay/" + id}};
    if (body.contains("code")) {
      const auto it = options_.discounts.find(body["code"].get<std::string>());
      // An unknown discount code does not stop the order; it goes through at full price without
      // the discount fields.
      if (it != options_.discounts.end()) {
        // "SAVE10" on 2500 takes off 250, so amount_cents becomes 2250.
        const std::int64_t off = amount * it->second / 100;
        created["discount_cents"] = off;
        created["code"] = it->first;
        amount -= off;
      }
    }
    created["amount_cents"] = amount;
    if (body["pay"] == "apple") created["apple_product_id"] = (*found)["apple_product_id"];
    // The request is kept with the order because provisioning later reads its device_id. The plan
    // is stored as a copy.
    orders_[id] = {{"order_id", id}, {"status", "pending"}, {"kind", body.contains("iccid") ? "topup" : "new"},
                   {"amount_cents", amount}, {"plan", *found}, {"esims", json::array()}, {"request", body}};
    return Reply::json(created);
  }
  if (r.method == "GET" && is({"v1", "orders", "*"})) return orderReply(s[2]);
  if (r.method == "POST" && is({"v1", "orders", "*", "onchain"})) {
    if (!orders_.count(s[2])) return notFound();
    const std::string rail = query("rail");
    // Checked after the order, so an unknown order gets 404 even on a refused rail.
    if (options_.refusedRails.count(rail)) return Reply::json({{"error", "rail unavailable"}}, 409);
    // Formats cents as a decimal amount. Adding 100 and dropping the first digit keeps a leading
    // zero: 405 gives "4" and 105, cut to "05", so "4.05".
    const std::string amount = std::to_string(orders_[s[2]]["amount_cents"].get<std::int64_t>() / 100) + "." +
                               std::to_string(100 + orders_[s[2]]["amount_cents"].get<std::int64_t>() % 100).substr(1);
    // Any rail other than "usdc-base", including none at all, is answered as Tron.
    const bool base = rail == "usdc-base";
    const std::string address = base ? "0x" + std::string(40, 'b') : "TQ" + std::string(32, '7');
    const std::string uri = base ? "ethereum:" + address + "@8453?value=" + amount : "tron:" + address + "?amount=" + amount;
    return Reply::json({{"order_id", s[2]}, {"rail", rail}, {"token", base ? "USDC" : "USDT"}, {"network", base ? "Base" : "Tron"}, {"address", address},
                        {"amount", amount}, {"uri", uri}, {"expires_at", "2099-01-01T00:00:00Z"}, {"qr", uri},
                        {"rails", json::array({"usdt-tron", "usdc-base"})}});
  }
  // Only returns the payment page's address; the order's status does not change.
  if (r.method == "POST" && is({"v1", "orders", "*", "crypto"})) {
    if (!orders_.count(s[2])) return notFound();
    return Reply::json({{"order_id", s[2]}, {"pay_url", "/pay/" + s[2]}, {"fake", true}});
  }
  if (r.method == "POST" && is({"v1", "orders", "*", "apple"})) {
    if (!orders_.count(s[2])) return notFound();
    auto& order = orders_[s[2]];
    // Comes before the body is looked at, so a repeated hand-over gets 409 whatever it carries.
    if (order.contains("jws")) return Reply::json({{"error", "already acknowledged"}}, 409);
    if (!body.is_object() || !body["jws"].is_string()) return Reply::json({{"error", "jws missing"}}, 400);
    if (options_.storeKeyHex && !verifyJWS(body["jws"].get<std::string>(), *options_.storeKeyHex))
      return Reply::json({{"error", "invalid transaction"}}, 400);
    // The stored text also marks the order as acknowledged. A refused hand-over returns before
    // this point, so the order is unchanged and can be tried again.
    order["jws"] = body["jws"];
    order["status"] = "paid";
    return Reply::json({{"order_id", s[2]}, {"status", "paid"}});
  }
  if (r.method == "POST" && is({"v1", "events"})) return Reply::json({{"ok", true}});
  // Control: POST /control/orders/<id>/<status> moves an order; "provisioned" gives it an eSIM.
  if (r.method == "POST" && is({"control", "orders", "*", "*"})) {
    if (!orders_.count(s[2])) return notFound();
    auto& order = orders_[s[2]];
    static const std::set<std::string> states{"pending", "paid", "provisioned", "failed", "refunded"};
    // Checked before the status is written. Only the name matters: any of the five states may
    // follow any other.
    if (!states.count(s[3])) return Reply::json({{"error", "unknown state"}}, 400);
    order["status"] = s[3];
    // Asking for "provisioned" again finds the eSIM already there and adds no second one.
    if (s[3] == "provisioned" && order["esims"].empty()) {
      const std::string device = order["request"].value("device_id", "");
      json e = fixtureESims(device)[0];
      // For a new device this creates the three fixtures first, so its list has size 3 and the new
      // ICCID ends in 10003.
      auto& list = deviceESims(device);
      e["iccid"] = "89020000000000" + std::to_string(10000 + list.size());
      e["order_id"] = s[2];
      e["plan_slug"] = order["plan"]["slug"];
      // The order and the device list each get their own copy, so a later change to one does not
      // show in the other.
      order["esims"].push_back(e);
      list.push_back(e);
    }
    if (s[3] == "failed") order["error"] = "card declined";
    return Reply::json(order);
  }
  // Also reached by a known path with the wrong method, since each route tests both.
  return notFound();
}

}  // namespace sarn::esimservice
