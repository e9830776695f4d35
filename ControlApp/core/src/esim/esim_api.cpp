/*
 * Talks to the eSIM service: builds requests, sends them and turns the JSON answers into records
 * or a Failure. There are two routes. send() goes through perform() and makeRequest(), which add
 * the language header; sendWeb() goes through sessionData() and sessionRequest(), which add the
 * session cookie and, on perk paths, the utm source. Both meet in exchange(), which sorts out
 * transport errors and statuses, and in decodeBytes(), which runs the caller's decoder. ESimTexts
 * then words a Failure for the user.
 */
#include <sarnvpn/esim/esim_api.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/esim.hpp>
#include <SarnVPNKit/json_fields.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <runtime/log.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include "text_case.hpp"

namespace sarn::app::esim {
namespace {

// How many characters of an error body a Failure keeps on the perform() route; the session route
// uses the smaller limit below. The texts shown to the user are parsed out of this shortened body,
// and a JSON object that has been cut no longer parses, so its message gives way to a general one.
constexpr std::size_t kBodyCut = 400;
constexpr std::size_t kWebBodyCut = 300;
constexpr const char* kLog = "sarnvpn::esim";

// U8_NEXT moves i past one character and makes c negative on an ill-formed sequence. Lengths are
// 32-bit here, so the text must stay below 2 GiB.
bool validUtf8(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The first character upper-cased, the rest as it is, and a final "." unless there is one.
std::string sentence(std::string_view text) {
  std::int32_t end = 0;
  UChar32 c = 0;
  // Moves end past the first whole character, so a multi-byte letter is upper-cased in one piece:
  // in "élan" end becomes 2 and the result is "Élan.". The macro reads a byte before it looks at
  // the length, so the text must not be empty; detailText() and userMessage() both check that
  // first.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), end, static_cast<std::int32_t>(text.size()), c);
  std::string out = textcase::upper(text.substr(0, static_cast<std::size_t>(end)));
  out.append(text.substr(static_cast<std::size_t>(end)));
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

// A segment of dots alone would name another path ("..", "."): its dots are escaped too.
std::string pathSegment(std::string_view segment) {
  if (!segment.empty() && segment.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return out;
  }
  return platform::percentEncode(segment);
}

bool hasControl(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, count as
  // below 0x20 and make every non-ASCII text look like it holds a control character.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

// Five connection errors become the offline kind and lose their own description. Any other error
// keeps its code and its description, which errorDescription() shows unchanged.
Failure Failure::mapTransport(const platform::HttpError& error) {
  namespace e = platform::url_error;
  switch (error.code) {
    case e::kNotConnectedToInternet:
    case e::kNetworkConnectionLost:
    case e::kTimedOut:
    case e::kCannotFindHost:
    case e::kCannotConnectToHost:
      return offline();
    default:
      return {Kind::transport, 0, error.description, error.code};
  }
}

std::optional<std::string> Failure::detailText(std::string_view body) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is no object and so
  // ends at the next line.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("detail");
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return sentence(it->get_ref<const std::string&>());
}

// For an HTTP failure the status comes before the body: 404 and 500 upwards have fixed texts, and
// only the other statuses show the service's "detail". A 422 with the detail "code expired" reads
// "Code expired."
std::string ESimTexts::errorDescription(const Failure& failure) const {
  switch (failure.kind) {
    case Failure::Kind::http:
      if (failure.status == 404) return locale.text("We couldn't find that. Check it and try again.");
      if (failure.status >= 500) return locale.text("%@ is having a moment. Try again in a minute.", {providerName});
      if (auto detail = Failure::detailText(failure.text)) return *detail;
      return locale.text("Something went wrong. Try again.");
    case Failure::Kind::decode:
      return locale.text("We got an unexpected answer from %@. Update the app or try again.", {providerName});
    case Failure::Kind::offline:
      return locale.text("You're offline. Connect to Wi-Fi or data and try again.");
    case Failure::Kind::transport:
      return failure.text;
  }
  return locale.text("Something went wrong. Try again.");
}

// Prefers the service's own words for statuses up to 499, so a 404 with an "error" text shows that
// text and not the fixed one. From 500 up the body is ignored and errorDescription() decides.
std::string ESimTexts::userMessage(const Failure& failure) const {
  if (failure.kind == Failure::Kind::http && failure.status <= 499) {
    const auto doc = nlohmann::json::parse(failure.text, nullptr, false);
    std::optional<std::string> message;
    if (doc.is_object()) {
      // A text "error" wins over "detail" even when it is empty; the empty message then falls
      // through to the 429 text or to errorDescription().
      if (const auto error = doc.find("error"); error != doc.end() && error->is_string()) message = error->get<std::string>();
      else if (const auto detail = doc.find("detail"); detail != doc.end() && detail->is_string())
        message = detail->get<std::string>();
    }
    if (message && !message->empty()) return sentence(*message);
    if (failure.status == 429) return locale.text("Too many tries. Wait a few minutes and try again.");
  }
  return errorDescription(failure);
}

// Turns POSIX locale names or language tags into a weighted header value: "en_US.UTF-8", "C" and
// "de_DE@euro" give "en-US, de-DE;q=0.8". The result is empty when no entry survives.
std::string acceptLanguageHeader(const std::vector<std::string>& preferred) {
  std::vector<std::string> tags;
  for (const auto& entry : preferred) {
    // Drops the encoding and modifier; without either, find_first_of() gives npos and the whole
    // entry is kept.
    std::string tag = entry.substr(0, entry.find_first_of(".@"));
    std::replace(tag.begin(), tag.end(), '_', '-');
    // Only letters, digits and "-" reach the header; anything else cannot be a language tag.
    const bool clean = !tag.empty() && tag.size() <= 35 && std::all_of(tag.begin(), tag.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (clean && tag != "C" && tag != "POSIX") tags.push_back(std::move(tag));
    // Three tags at most, counted after the filter, so rejected entries use up no place. The
    // weights are then 1 (left unwritten), 0.8 and 0.6.
    if (tags.size() == 3) break;
  }
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ", ";
    out += tags[i];
    if (i) out += fmt::format(";q={:.1f}", 1.0 - 0.2 * static_cast<double>(i));
  }
  return out;
}

// Counts characters as a reader sees them, so a letter with combining accents or a joined emoji is
// kept or dropped whole. Text that is not valid UTF-8 gives an empty result, as does a failure to
// set up ICU.
std::string firstCharacters(std::string_view text, std::size_t count) {
  if (!validUtf8(text)) return {};
  if (text.size() <= count) return std::string(text);  // fewer bytes than characters wanted
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return {};
  // Over a UTF-8 UText the iterator reports boundaries as byte offsets, which is why end can be
  // used directly in substr() below.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return {};
  it->setText(ut, status);
  std::int32_t end = it->first();
  for (std::size_t i = 0; i < count && end != icu::BreakIterator::DONE; ++i) {
    const std::int32_t next = it->next();
    // Text can have more bytes than count and still fewer characters: 250 two-byte letters are 500
    // bytes, so with a count of 400 the loop ends here with end at the last boundary and the whole
    // text is returned.
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  utext_close(ut);
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

// Worked out once per process, on the first call, so a host that changes afterwards is not picked
// up. The base stays empty when there is no host or the address built from it is not accepted.
const std::string& ESimAPI::defaultBase() {
  static std::once_flag once;
  static std::string base;
  std::call_once(once, [] {
    const std::string host = kit::FirstParty::storeHost();
    const std::string candidate = "https://" + host;
    if (!host.empty() && platform::isAbsoluteHttpURL(candidate)) base = candidate;
    else SARN_LOG_WARN(kLog, "[esim] no eSIM service host is set; the eSIM shop stays offline");
  });
  return base;
}

// The first non-empty name wins: the brand's own entry, then the name built in at compile time,
// then the brand's display name. Without a brand the last step gives an empty text.
std::string ESimAPI::providerName() {
  const auto brand = kit::BrandRuntime::shared();
  if (brand)
    if (auto name = brand->infoString("SarnESIMProviderName"); name && !name->empty()) return *name;
  if (std::string_view(SARN_ESIM_PROVIDER_NAME).size()) return SARN_ESIM_PROVIDER_NAME;
  return brand ? brand->displayName() : std::string();
}

// Sets 20 seconds each for connecting and for idling, and a body limit of 8 << 20, that is 8388608
// bytes. It sets no total time; logEvent() sets one for its own request.
platform::HttpLimits ESimAPI::defaultLimits() {
  platform::HttpLimits limits;
  limits.connect = std::chrono::seconds(20);
  limits.idle = std::chrono::seconds(20);
  limits.maxBodyBytes = std::size_t{8} << 20;
  return limits;
}

ESimAPI::ESimAPI(std::string base, std::shared_ptr<const platform::HttpClient> http, const EsimLocale& locale,
                 std::vector<std::string> preferredLanguages, platform::HttpLimits limits)
    : base_(std::move(base)),
      baseValid_(platform::isAbsoluteHttpURL(base_)),
      http_(std::move(http)),
      locale_(locale),
      acceptLanguage_(acceptLanguageHeader(preferredLanguages.empty() ? kit::Localizer::environmentLanguages()
                                                                      : preferredLanguages)),
      limits_(limits) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Both request builders start here, so an unusable base, a null client or a control character in a
// segment stops a request before it is sent. A path in the base is kept, with the segments added
// after it.
std::optional<std::string> ESimAPI::url(const std::vector<std::string>& segments) const {
  if (!baseValid_ || !http_) return std::nullopt;
  std::string out = base_;
  for (const auto& segment : segments) {
    if (hasControl(segment)) return std::nullopt;
    out += '/';
    out += pathSegment(segment);
  }
  return out;
}

std::optional<platform::HttpRequest> ESimAPI::makeRequest(const Request& request) const {
  const auto path = url(request.segments);
  if (!path) return std::nullopt;
  platform::HttpRequest out;
  out.method = request.method;
  out.url = request.query.empty() ? *path : platform::withQuery(*path, request.query);
  out.headers = {{"Accept", "application/json"}, {"Accept-Language", acceptLanguage_}};
  if (request.body) {
    out.headers.emplace_back("Content-Type", "application/json");
    // The replace handler swaps invalid UTF-8 for the replacement character; with the default
    // handler dump() would throw on such text, which can come from a caller's argument.
    out.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out.limits = limits_;
  return out;
}

// Uses http_ without a null check: the request must come from makeRequest() or sessionRequest(),
// which both give nothing when there is no client. Only statuses 200 to 299 return the body,
// uncut; others become a failure with at most cut characters of it.
Outcome<std::string> ESimAPI::exchange(const platform::HttpRequest& request, std::size_t cut) const {
  auto result = http_->perform(request);
  if (!result.ok()) return Failure::mapTransport(*result.error);
  auto& response = *result.response;
  if (response.status < 200 || response.status > 299) return Failure::http(response.status, firstCharacters(response.body, cut));
  return std::move(response.body);
}

Outcome<std::string> ESimAPI::perform(const Request& request) const {
  const auto built = makeRequest(request);
  // A request that cannot be built is reported as HTTP status 0, which no server answers with.
  // With its empty body it ends up as the general "Something went wrong" text.
  if (!built) return Failure::http(0, "");
  return exchange(*built, kBodyCut);
}

namespace {

// Passes an earlier failure on untouched and otherwise hands the decoder both the parsed document
// and its raw bytes. Broken JSON and JSON of the wrong shape differ only in the text of the
// Failure; both are of the decode kind.
template <typename T, typename Decode>
Outcome<T> decodeBytes(Outcome<std::string> bytes, Decode& decode) {
  if (auto* failure = std::get_if<Failure>(&bytes)) return *failure;
  const auto doc = nlohmann::json::parse(std::get<std::string>(bytes), nullptr, false);
  if (doc.is_discarded()) return Failure::decode("The data couldn't be read because it isn't valid JSON.");
  auto record = decode(doc, std::get<std::string>(bytes));
  if (!record) return Failure::decode("The data couldn't be read because it isn't in the correct format.");
  return std::move(*record);
}

// A decoder of the document alone, as one that also sees the bytes.
template <typename Decode>
auto withBytes(Decode& decode) {
  // Holds the decoder by reference, so the result must not outlive it. In send() and sendWeb() the
  // decoder is a parameter that lives until the call returns.
  return [&decode](const nlohmann::json& j, const std::string&) { return decode(j); };
}

}  // namespace

// T appears only in the return type and cannot be deduced, so callers name it.
template <typename T, typename Decode>
Outcome<T> ESimAPI::send(const Request& request, Decode decode) const {
  auto both = withBytes(decode);
  return decodeBytes<T>(perform(request), both);
}

// Takes decoders of either form: one that wants the raw bytes too is passed on as it is, one of
// the document alone is wrapped. The choice must be made at compile time, since calling a
// one-argument decoder with two arguments would not compile.
template <typename T, typename Decode>
Outcome<T> ESimAPI::sendWeb(const Request& request, Decode decode) const {
  if constexpr (std::is_invocable_v<Decode&, const nlohmann::json&, const std::string&>) {
    return decodeBytes<T>(sessionData(request), decode);
  } else {
    auto both = withBytes(decode);
    return decodeBytes<T>(sessionData(request), both);
  }
}

// Does not use send(), whose decoders see the document alone, because the result pairs the
// catalogue with the bytes it came from. The bytes are moved out only after decoding is done.
Outcome<ESimAPI::Catalogue> ESimAPI::catalog() const {
  auto bytes = perform({"GET", {"v1", "destinations"}, {}, {}});
  if (auto* failure = std::get_if<Failure>(&bytes)) return *failure;
  const auto doc = nlohmann::json::parse(std::get<std::string>(bytes), nullptr, false);
  auto record = Catalog::fromJSON(doc, locale_);
  if (!record) return Failure::decode("The data couldn't be read because it isn't in the correct format.");
  return Catalogue{std::move(*record), std::move(std::get<std::string>(bytes))};
}

Outcome<Destination> ESimAPI::destination(std::string_view id) const {
  return send<Destination>({"GET", {"v1", "destinations", std::string(id)}, {}, {}},
                           [&](const nlohmann::json& j) { return Destination::fromJSON(j, locale_); });
}

Outcome<std::vector<ESimCollection>> ESimAPI::collections() const {
  return send<std::vector<ESimCollection>>({"GET", {"v1", "collections"}, {}, {}}, [&](const nlohmann::json& j) {
    auto r = ESimCollections::fromJSON(j, locale_);
    return r ? std::optional(std::move(r->collections)) : std::nullopt;
  });
}

Outcome<ESimCollection> ESimAPI::collection(std::string_view id) const {
  return send<ESimCollection>({"GET", {"v1", "collections", std::string(id)}, {}, {}},
                              [&](const nlohmann::json& j) { return ESimCollection::fromJSON(j, locale_); });
}

Outcome<std::vector<Destination>> ESimAPI::search(std::string_view query) const {
  return send<std::vector<Destination>>({"GET", {"v1", "search"}, {{"q", std::string(query)}}, {}},
                                        [&](const nlohmann::json& j) -> std::optional<std::vector<Destination>> {
                                          auto r = ESimSearch::fromJSON(j, locale_);
                                          if (!r) return std::nullopt;
                                          std::vector<Destination> out;
                                          std::set<std::string> seen;
                                          // Best matches come first and the first entry with an id
                                          // is kept: best a, b and also b, c give a, b, c. The id
                                          // goes into the set before the destination is moved
                                          // from.
                                          for (auto* list : {&r->best, &r->also})
                                            for (auto& d : *list)
                                              if (seen.insert(d.id).second) out.push_back(std::move(d));
                                          return out;
                                        });
}

Outcome<ESimRecommendation> ESimAPI::recommend(std::string_view dest, std::int64_t days, std::string_view usage) const {
  return send<ESimRecommendation>(
      {"GET", {"v1", "recommend"}, {{"dest", std::string(dest)}, {"days", std::to_string(days)}, {"usage", std::string(usage)}}, {}},
      [&](const nlohmann::json& j) { return ESimRecommendation::fromJSON(j, locale_); });
}

// One eSIM that does not decode fails the whole list, as ESims::fromJSON requires each of them.
// The usage parameter is "true" here and "1" in fetchSimsAndBody().
Outcome<std::vector<ESim>> ESimAPI::esims(std::string_view deviceId) const {
  return send<std::vector<ESim>>({"GET", {"v1", "esims"}, {{"device_id", std::string(deviceId)}, {"usage", "true"}}, {}},
                                 [&](const nlohmann::json& j) {
                                   auto r = ESims::fromJSON(j, locale_);
                                   return r ? std::optional(std::move(r->esims)) : std::nullopt;
                                 });
}

// A failed call and an answer without a list both come back as nullopt, so the caller cannot tell
// them apart; fetchTopups() returns the Failure.
std::optional<std::vector<Plan>> ESimAPI::topups(std::string_view iccid) const {
  auto r = send<ESimTopups>({"GET", {"v1", "esims", std::string(iccid), "topups"}, {}, {}},
                            [&](const nlohmann::json& j) { return ESimTopups::fromJSON(j, locale_); });
  if (auto* t = std::get_if<ESimTopups>(&r)) return std::move(t->topups);
  return std::nullopt;
}

// Trims and upper-cases the code before sending it, so " ab12 " goes out as "AB12"; claimCode()
// sends its code as given. A code of blanks alone is sent as an empty text.
Outcome<std::int64_t> ESimAPI::claim(std::string_view code, std::string_view deviceId) const {
  const auto first = code.find_first_not_of(" \t\r\n\v\f");
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : code.substr(first, code.find_last_not_of(" \t\r\n\v\f") - first + 1);
  const nlohmann::json body{{"code", textcase::upper(trimmed)}, {"device_id", std::string(deviceId)}};
  return send<std::int64_t>({"POST", {"v1", "account", "claim"}, {}, body}, [&](const nlohmann::json& j) {
    auto r = ESimClaimReply::fromJSON(j, locale_);
    return r ? std::optional(r->moved) : std::nullopt;
  });
}

// Posts the same request as requestAccessCode(), but without the session cookie.
Outcome<std::string> ESimAPI::accessCode(std::string_view deviceId) const {
  return send<std::string>({"POST", {"v1", "account", "code"}, {}, nlohmann::json{{"device_id", std::string(deviceId)}}},
                           [&](const nlohmann::json& j) {
                             auto r = ESimCodeReply::fromJSON(j, locale_);
                             return r ? std::optional(std::move(r->code)) : std::nullopt;
                           });
}

Outcome<ESimDiscountCheck> ESimAPI::checkDiscount(std::string_view code, const Plan& plan, std::string_view deviceId) const {
  return send<ESimDiscountCheck>(
      {"GET", {"v1", "discounts", "check"}, {{"code", std::string(code)}, {"plan_slug", plan.slug}, {"device_id", std::string(deviceId)}}, {}},
      [&](const nlohmann::json& j) { return ESimDiscountCheck::fromJSON(j, locale_); });
}

// The optional values enter the body only when they are present and not empty, so the service sees
// a missing key and not an empty text.
Outcome<ESimOrderCreated> ESimAPI::createOrder(const Plan& plan, std::string_view deviceId, ESimPayRail rail,
                                               std::optional<std::string> iccid, std::optional<std::string> code,
                                               std::optional<std::string> email, std::string_view utm) const {
  nlohmann::json body{{"plan_slug", plan.slug}, {"device_id", std::string(deviceId)}, {"utm", std::string(utm)},
                      {"pay", rail == ESimPayRail::apple ? "apple" : "card"}};
  if (iccid && !iccid->empty()) body["iccid"] = *iccid;
  // A code passed along with the apple rail is left out of the order without an error.
  if (code && !code->empty() && rail != ESimPayRail::apple) body["code"] = *code;
  if (email && !email->empty()) body["email"] = *email;
  return send<ESimOrderCreated>({"POST", {"v1", "orders"}, {}, body},
                                [&](const nlohmann::json& j) { return ESimOrderCreated::fromJSON(j, locale_); });
}

Outcome<ESimOrderState> ESimAPI::order(std::string_view id) const {
  return send<ESimOrderState>({"GET", {"v1", "orders", std::string(id)}, {}, {}},
                              [&](const nlohmann::json& j) { return ESimOrderState::fromJSON(j, locale_); });
}

// The rail travels in the query though this is a POST; there is no body, so makeRequest() adds no
// content type.
Outcome<ESimOnchainPanel> ESimAPI::onchain(std::string_view orderId, std::string_view rail) const {
  return send<ESimOnchainPanel>({"POST", {"v1", "orders", std::string(orderId), "onchain"}, {{"rail", std::string(rail)}}, {}},
                                [&](const nlohmann::json& j) { return ESimOnchainPanel::fromJSON(j, locale_); });
}

Outcome<ESimAPI::Crypto> ESimAPI::crypto(std::string_view orderId) const {
  return send<Crypto>({"POST", {"v1", "orders", std::string(orderId), "crypto"}, {}, {}},
                      [&](const nlohmann::json& j) -> std::optional<Crypto> {
                        auto r = ESimCryptoCheckout::fromJSON(j, locale_);
                        if (!r) return std::nullopt;
                        // The pay address may be a path on the service's own host, which resolve()
                        // completes. If resolve() refuses it, the address is absent but the call
                        // still succeeds. A missing fake flag counts as false.
                        return Crypto{resolve(r->payURL), r->fake.value_or(false)};
                      });
}

// Returns nothing on success, and status 409 counts as success too. A 2xx answer that does not
// decode is still returned as a failure.
std::optional<Failure> ESimAPI::appleAck(std::string_view orderId, std::string_view jws) const {
  auto r = send<ESimAppleAck>({"POST", {"v1", "orders", std::string(orderId), "apple"}, {}, nlohmann::json{{"jws", std::string(jws)}}},
                              [&](const nlohmann::json& j) { return ESimAppleAck::fromJSON(j, locale_); });
  const auto* failure = std::get_if<Failure>(&r);
  if (!failure || (failure->kind == Failure::Kind::http && failure->status == 409)) return std::nullopt;
  return *failure;
}

// The session route's counterpart of makeRequest(). It sends no Accept-Language header, and it
// sends Accept only when there is no body. The cookie is not added here but in sessionData(), so a
// caller that sends this request itself, as logEvent() does, sends it without the session.
std::optional<platform::HttpRequest> ESimAPI::sessionRequest(const Request& request) const {
  const auto path = url(request.segments);
  if (!path) return std::nullopt;
  auto query = request.query;
  // url() begins its result with base_, so cutting that length off leaves just the path, such as
  // "/v1/destinations", for the perk test.
  if (utmSource && kit::ESimPerk::isPerkPath(path->substr(base_.size()))) query.emplace_back("utm_source", *utmSource);
  platform::HttpRequest out;
  out.method = request.method;
  out.url = query.empty() ? *path : platform::withQuery(*path, query);
  if (request.body) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out.headers.emplace_back("Accept", "application/json");
  }
  out.limits = limits_;
  return out;
}

// Adds the session cookie if there is a token. A token with a control character, such as a line
// break that could start a new header, is left out, and the request still goes out without it.
Outcome<std::string> ESimAPI::sessionData(const Request& request) const {
  auto built = sessionRequest(request);
  if (!built) return Failure::http(0, "");
  // Only a token of header-safe characters goes into the cookie.
  if (session && !session->empty() && !hasControl(*session)) built->headers.emplace_back("Cookie", "esim_session=" + *session);
  return exchange(*built, kWebBodyCut);
}

Outcome<Catalog> ESimAPI::fetchCatalog() const {
  return sendWeb<Catalog>({"GET", {"v1", "destinations"}, {}, {}}, [&](const nlohmann::json& j) { return Catalog::fromJSON(j, locale_); });
}

// Gives the body next to the catalogue. The decoder sees the bytes as const, so they are copied
// here, where catalog() can move them.
Outcome<ESimAPI::Catalogue> ESimAPI::fetchCatalogAndBody() const {
  return sendWeb<Catalogue>({"GET", {"v1", "destinations"}, {}, {}},
                            [&](const nlohmann::json& j, const std::string& bytes) -> std::optional<Catalogue> {
                              auto c = Catalog::fromJSON(j, locale_);
                              if (!c) return std::nullopt;
                              return Catalogue{std::move(*c), bytes};
                            });
}

Outcome<std::vector<TripCollection>> ESimAPI::fetchCollections() const {
  return sendWeb<std::vector<TripCollection>>({"GET", {"v1", "collections"}, {}, {}}, [&](const nlohmann::json& j) {
    auto r = TripCollections::fromJSON(j, locale_);
    return r ? std::optional(std::move(r->collections)) : std::nullopt;
  });
}

Outcome<TripCollection> ESimAPI::fetchCollection(std::string_view id) const {
  return sendWeb<TripCollection>({"GET", {"v1", "collections", std::string(id)}, {}, {}},
                                 [&](const nlohmann::json& j) { return TripCollection::fromJSON(j, locale_); });
}

Outcome<Destination> ESimAPI::fetchDestination(std::string_view id) const {
  return sendWeb<Destination>({"GET", {"v1", "destinations", std::string(id)}, {}, {}},
                              [&](const nlohmann::json& j) { return Destination::fromJSON(j, locale_); });
}

// Works like fetchCatalogAndBody(), for a single destination: the pair holds the record and a copy
// of the body it was decoded from.
Outcome<std::pair<Destination, std::string>> ESimAPI::fetchDestinationAndBody(std::string_view id) const {
  return sendWeb<std::pair<Destination, std::string>>(
      {"GET", {"v1", "destinations", std::string(id)}, {}, {}},
      [&](const nlohmann::json& j, const std::string& bytes) -> std::optional<std::pair<Destination, std::string>> {
        auto d = Destination::fromJSON(j, locale_);
        if (!d) return std::nullopt;
        return std::pair{std::move(*d), bytes};
      });
}

// Runs the same request as fetchSimsAndBody() and drops the body, so both share one decoder.
Outcome<std::vector<ESim>> ESimAPI::fetchSims(std::string_view deviceId) const {
  auto r = fetchSimsAndBody(deviceId);
  if (auto* f = std::get_if<Failure>(&r)) return *f;
  return std::move(std::get<0>(r).first);
}

Outcome<std::pair<std::vector<ESim>, std::string>> ESimAPI::fetchSimsAndBody(std::string_view deviceId) const {
  return sendWeb<std::pair<std::vector<ESim>, std::string>>(
      {"GET", {"v1", "esims"}, {{"device_id", std::string(deviceId)}, {"usage", "1"}}, {}},
      [&](const nlohmann::json& j, const std::string& bytes) -> std::optional<std::pair<std::vector<ESim>, std::string>> {
        auto r = ESims::fromJSON(j, locale_);
        if (!r) return std::nullopt;
        return std::pair{std::move(r->esims), bytes};
      });
}

// An answer without the list is a decode failure here, whereas topups() folds it into nullopt.
Outcome<std::vector<Plan>> ESimAPI::fetchTopups(std::string_view iccid) const {
  return sendWeb<std::vector<Plan>>({"GET", {"v1", "esims", std::string(iccid), "topups"}, {}, {}},
                                    [&](const nlohmann::json& j) -> std::optional<std::vector<Plan>> {
                                      auto r = ESimTopups::fromJSON(j, locale_);
                                      if (!r || !r->topups) return std::nullopt;  // required here
                                      return std::move(r->topups);
                                    });
}

Outcome<ESimSearch> ESimAPI::fetchSearch(std::string_view query) const {
  return sendWeb<ESimSearch>({"GET", {"v1", "search"}, {{"q", std::string(query)}}, {}},
                             [&](const nlohmann::json& j) { return ESimSearch::fromJSON(j, locale_); });
}

Outcome<ESimAPI::Me> ESimAPI::fetchMe() const {
  return sendWeb<Me>({"GET", {"v1", "me"}, {}, {}}, [](const nlohmann::json& j) -> std::optional<Me> {
    // The reader remembers a failed read and goes on, so the one ok() test must come after all the
    // fields have been read.
    kit::json_fields::Reader r(j);
    Me me{r.flag("signed_in"), r.text("email"), r.flag("apple"), r.flag("google")};
    if (!r.ok()) return std::nullopt;
    return me;
  });
}

// Success is any 2xx status. The answer is not parsed, so an empty body is fine.
std::optional<Failure> ESimAPI::signOut() const {
  auto r = sessionData({"DELETE", {"v1", "me"}, {}, {}});
  if (auto* f = std::get_if<Failure>(&r)) return *f;
  return std::nullopt;
}

Outcome<std::string> ESimAPI::requestAccessCode(std::string_view deviceId) const {
  return sendWeb<std::string>({"POST", {"v1", "account", "code"}, {}, nlohmann::json{{"device_id", std::string(deviceId)}}},
                              [&](const nlohmann::json& j) {
                                auto r = ESimCodeReply::fromJSON(j, locale_);
                                return r ? std::optional(std::move(r->code)) : std::nullopt;
                              });
}

// Sends the code exactly as passed, without the trimming and upper-casing of claim(). The "ok"
// flag is read only so that the reader can check it; its value is not used. The count is returned
// only after ok() has confirmed the reads.
Outcome<std::int64_t> ESimAPI::claimCode(std::string_view code, std::string_view deviceId) const {
  const nlohmann::json body{{"code", std::string(code)}, {"device_id", std::string(deviceId)}};
  return sendWeb<std::int64_t>({"POST", {"v1", "account", "claim"}, {}, body}, [](const nlohmann::json& j) -> std::optional<std::int64_t> {
    kit::json_fields::Reader r(j, kit::json_fields::IntegerRule::integral);
    (void)r.flag("ok");
    const auto moved = r.integer("moved");
    if (!r.ok()) return std::nullopt;
    return moved;
  });
}

// Sends one event and returns at once, with no result for the caller. Props that are no object are
// replaced by an empty object. If the request cannot be built, the event is dropped.
void ESimAPI::logEvent(std::string name, std::string deviceId, std::string dest, nlohmann::json props) const {
  auto request = sessionRequest({"POST", {"v1", "events"}, {}, nlohmann::json{{"events", nlohmann::json::array({{
      {"name", name}, {"device_id", deviceId}, {"dest", dest},
      {"props", props.is_object() ? props : nlohmann::json::object()}, {"source", "ios"}}})}}});
  if (!request) return;
  // Bounds the whole exchange, and with it the life of the detached thread, to 10 seconds. The
  // thread owns its copy of the client pointer and the request and does not touch this object,
  // which may be gone before it ends.
  request->limits.total = std::chrono::seconds(10);
  // A detached sender: nothing waits for it and nothing it meets is reported.
  std::thread([http = http_, request = std::move(*request)] { (void)http->perform(request); }).detach();
}

// Only builds the address and sends nothing. The provider is one path segment between "auth" and
// "login", so it goes through the same checks and escaping as an id.
std::optional<std::string> ESimAPI::signInURL(std::string_view provider, std::string_view deviceId) const {
  const auto path = url({"auth", std::string(provider), "login"});
  if (!path) return std::nullopt;
  return platform::withQuery(*path, {{"next", "/me"}, {"device_id", std::string(deviceId)}, {"app", "1"}});
}

// A segment, when given, goes before "checkout": "de" leads to "/de/checkout". The iccid is added
// only when it is not empty.
std::optional<std::string> ESimAPI::checkoutURL(const Plan& plan, std::string_view deviceId, std::string_view iccid,
                                                std::optional<std::string> segment) const {
  std::vector<std::string> segments;
  if (segment) segments.push_back(*segment);
  segments.push_back("checkout");
  const auto path = url(segments);
  if (!path) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> query{
      {"plan", plan.slug}, {"device_id", std::string(deviceId)}, {"app", "1"}, {"utm_source", "app_ios"}};
  if (!iccid.empty()) query.emplace_back("iccid", std::string(iccid));
  return platform::withQuery(*path, query);
}

// Derives a UUID-shaped token from the order id alone, so the same order gives the same token each
// time. Only the first 16 of the 32 SHA-256 bytes are used.
std::string ESimAPI::appAccountToken(std::string_view orderId) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(orderId.data(), orderId.size(), digest, &length, EVP_sha256(), nullptr);
  // Sets the UUID version to 4 and, in the next line, the variant bits, keeping the other bits of
  // the hash: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

std::optional<std::string> ESimAPI::resolve(std::string_view reference) const {
  if (reference.empty()) return std::nullopt;
  if (platform::isAbsoluteHttpURL(reference)) return std::string(reference);
  // A path on the service's own host; "//host" would name another host and is refused.
  if (reference.front() != '/' || reference.starts_with("//") || !isValidURLText(reference) || !baseValid_)
    return std::nullopt;
  const auto scheme = base_.find("://");
  // The search starts after "://", so it finds the first slash behind the host. A base without a
  // path gives npos, and substr() then takes all of it.
  const auto pathStart = base_.find('/', scheme + 3);
  return base_.substr(0, pathStart) + std::string(reference);
}

}  // namespace sarn::app::esim
