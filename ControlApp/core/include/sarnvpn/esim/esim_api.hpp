// The shop's one way to the eSIM plan service: the request frame (path segments, query, headers,
// limits), the status test, decoding into the service's records, and the failure texts the user
// reads. Operations block (one request each): callers run them off the main queue.
#pragma once

#include <sarnvpn/esim/service_records.hpp>

#include <platform/http_session.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sarn::app::esim {

struct Failure {
  enum class Kind { http, decode, offline, transport };
  Kind kind = Kind::http;
  long status = 0;            // http: the reply's status, 0 when there was none
  std::string text;           // http: the start of the body; decode: a diagnostic; transport: its description
  int transportCode = 0;      // transport: the URL-error code

  static Failure http(long status, std::string body) { return {Kind::http, status, std::move(body), 0}; }
  static Failure decode(std::string description) { return {Kind::decode, 0, std::move(description), 0}; }
  static Failure offline() { return {Kind::offline, 0, {}, 0}; }
  // Offline for the network-unavailable codes, else the transport error as it is.
  static Failure mapTransport(const platform::HttpError& error);

  // The error text found in a reply body: "detail" as a non-empty text, capitalised, with a final ".".
  static std::optional<std::string> detailText(std::string_view body);
  friend bool operator==(const Failure&, const Failure&) = default;
};

template <typename T>
using Outcome = std::variant<T, Failure>;

// The eSIM service's texts that do not come from the service.
struct ESimTexts {
  std::string providerName;  // shown in the texts for 5xx and undecodable replies
  EsimLocale locale;

  std::string errorDescription(const Failure& failure) const;
  // The sentence a screen shows for any failure of an eSIM operation.
  std::string userMessage(const Failure& failure) const;
};

// "en-GB, de;q=0.8, fr;q=0.6" from preferred entries such as "en_GB.UTF-8"; at most three.
std::string acceptLanguageHeader(const std::vector<std::string>& preferred);
// The first `count` user-perceived characters of a UTF-8 text; "" for invalid UTF-8.
std::string firstCharacters(std::string_view text, std::size_t count);

class ESimAPI {
 public:
  using Catalog = esim::Catalog;
  using ESims = esim::ESims;
  struct Catalogue {
    Catalog catalog;
    std::string bytes;  // the raw reply, for the cache file
  };
  struct Crypto {
    std::optional<std::string> payURL;
    bool fake = false;
  };
  struct Request {
    std::string method = "GET";
    std::vector<std::string> segments;  // after the base, each percent-encoded as one segment
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<nlohmann::json> body;
  };

  // 20 s to connect and 20 s of silence at most, 8 MiB of body.
  static platform::HttpLimits defaultLimits();

  // `base` must be an absolute http(s) URL; otherwise every operation fails before sending.
  ESimAPI(std::string base, std::shared_ptr<const platform::HttpClient> http, const EsimLocale& locale,
          std::vector<std::string> preferredLanguages = {}, platform::HttpLimits limits = defaultLimits());

  const std::string& base() const { return base_; }

  // "https://" + the store host setting, made once per process; empty without a usable host
  // (every operation then fails before sending; said once in the log).
  static const std::string& defaultBase();
  // The provider named in failure texts: "SarnESIMProviderName", else the build's, else the brand.
  static std::string providerName();

  // The request as it would be sent; none when the base or an id cannot make one.
  std::optional<platform::HttpRequest> makeRequest(const Request& request) const;
  Outcome<std::string> perform(const Request& request) const;

  Outcome<Catalogue> catalog() const;
  Outcome<Destination> destination(std::string_view id) const;
  Outcome<std::vector<ESimCollection>> collections() const;
  Outcome<ESimCollection> collection(std::string_view id) const;
  Outcome<std::vector<Destination>> search(std::string_view query) const;  // best then also, each id once
  Outcome<ESimRecommendation> recommend(std::string_view dest, std::int64_t days, std::string_view usage) const;
  Outcome<std::vector<ESim>> esims(std::string_view deviceId) const;
  std::optional<std::vector<Plan>> topups(std::string_view iccid) const;  // never fails: none instead
  Outcome<std::int64_t> claim(std::string_view code, std::string_view deviceId) const;
  Outcome<std::string> accessCode(std::string_view deviceId) const;

  Outcome<ESimDiscountCheck> checkDiscount(std::string_view code, const Plan& plan, std::string_view deviceId) const;
  Outcome<ESimOrderCreated> createOrder(const Plan& plan, std::string_view deviceId, ESimPayRail rail,
                                        std::optional<std::string> iccid, std::optional<std::string> code,
                                        std::optional<std::string> email, std::string_view utm) const;
  Outcome<ESimOrderState> order(std::string_view id) const;
  Outcome<ESimOnchainPanel> onchain(std::string_view orderId, std::string_view rail) const;
  Outcome<Crypto> crypto(std::string_view orderId) const;
  std::optional<Failure> appleAck(std::string_view orderId, std::string_view jws) const;  // none: done
  // The account token of an App Store purchase: SHA-256 of the order id as a version-4 UUID.
  static std::string appAccountToken(std::string_view orderId);
  // The campaign text of new orders and events.
  static std::string campaign(std::string_view brandId) { return "utm_source=" + std::string(brandId) + "&utm_medium=ios"; }

  // Web-style operations: the same frame without "Accept-Language", with the session cookie when
  // there is a session and "utm_source" on plan paths when there is a source; 300 characters of an
  // error body. No screen calls them.
  std::optional<std::string> session;
  std::optional<std::string> utmSource;
  struct Me {
    bool signedIn = false;
    std::string email;
    bool apple = false, google = false;
  };
  std::optional<platform::HttpRequest> sessionRequest(const Request& request) const;
  Outcome<std::string> sessionData(const Request& request) const;
  Outcome<Catalog> fetchCatalog() const;
  Outcome<Catalogue> fetchCatalogAndBody() const;
  Outcome<std::vector<TripCollection>> fetchCollections() const;
  Outcome<TripCollection> fetchCollection(std::string_view id) const;
  Outcome<Destination> fetchDestination(std::string_view id) const;
  Outcome<std::pair<Destination, std::string>> fetchDestinationAndBody(std::string_view id) const;
  Outcome<std::vector<ESim>> fetchSims(std::string_view deviceId) const;
  Outcome<std::pair<std::vector<ESim>, std::string>> fetchSimsAndBody(std::string_view deviceId) const;
  Outcome<std::vector<Plan>> fetchTopups(std::string_view iccid) const;
  Outcome<ESimSearch> fetchSearch(std::string_view query) const;
  Outcome<Me> fetchMe() const;
  std::optional<Failure> signOut() const;  // none: done
  Outcome<std::string> requestAccessCode(std::string_view deviceId) const;
  Outcome<std::int64_t> claimCode(std::string_view code, std::string_view deviceId) const;
  // Returns at once; sent from a thread of its own with a 10-second limit, everything ignored.
  void logEvent(std::string name, std::string deviceId, std::string dest, nlohmann::json props) const;
  std::optional<std::string> signInURL(std::string_view provider, std::string_view deviceId) const;
  std::optional<std::string> checkoutURL(const Plan& plan, std::string_view deviceId, std::string_view iccid,
                                         std::optional<std::string> segment) const;

  // Resolves a pay URL against the base: absolute http(s) kept, a path onto the base's host, else none.
  std::optional<std::string> resolve(std::string_view reference) const;

 private:
  template <typename T, typename Decode>
  Outcome<T> send(const Request& request, Decode decode) const;
  template <typename T, typename Decode>
  Outcome<T> sendWeb(const Request& request, Decode decode) const;
  Outcome<std::string> exchange(const platform::HttpRequest& request, std::size_t cut) const;
  std::optional<std::string> url(const std::vector<std::string>& segments) const;

  std::string base_;
  bool baseValid_;
  std::shared_ptr<const platform::HttpClient> http_;
  EsimLocale locale_;  // two references to process-long objects, kept by value
  std::string acceptLanguage_;
  platform::HttpLimits limits_;
};

}  // namespace sarn::app::esim
