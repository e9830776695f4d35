/*
 * Drives the checkout sheet for one eSIM plan: its texts, its pay rails, the discount code and the
 * payment itself. Calls to the service go to the store's worker through request(), and their
 * replies come back through hop_, where the model's state is changed and notify() is called. Card
 * and crypto payments share one order per applied code, made by ensureCardOrder(), while the App
 * Store rail keeps its own in appleOrder_. Crypto instructions start a watcher that polls their
 * order until paid() records it.
 */
#include <sarnvpn/esim/esim_checkout_model.hpp>

#include <sarnvpn/esim/flags.hpp>
#include <sarnvpn/esim/wire_texts.hpp>
#include <sarnvpn/shell/desktop_services.hpp>

#include <platform/http_session.hpp>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "text_case.hpp"

namespace sarn::app::esim {
namespace {

// A text trimmed at both ends of the code points `strip` names.
std::string_view trimmed(std::string_view text, bool (*strip)(UChar32)) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  // `begin` moves only after a code point was accepted for stripping. U8_NEXT gives a negative
  // value for malformed UTF-8, which ends the trimming and keeps those bytes.
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !strip(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // The backward scan is bounded by `begin`, so a text made only of strippable characters ends as
  // an empty view. For "  AB " begin is 2 and end is 4, which leaves "AB".
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !strip(c)) break;
    end = previous;
  }
  return text.substr(std::size_t(begin), std::size_t(end - begin));
}

// Takes the tab and Unicode space separators, but not line breaks; whiteSpace() below takes those
// as well.
bool spaceOrTab(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
bool whiteSpace(UChar32 c) { return u_isUWhiteSpace(c); }

std::string lowerScheme(std::string_view url) {
  const auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string() : textcase::lower(url.substr(0, colon));
}

}  // namespace

std::optional<std::string> applePayMerchantID(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string id(trimmed(*raw, whiteSpace));
  // A value that still starts with "$(" has the form of an unexpanded build setting, so it counts
  // as no merchant ID, just like a blank one.
  if (id.empty() || id.starts_with("$(")) return std::nullopt;
  return id;
}

std::string normalizedDiscountCode(std::string_view code) { return textcase::upper(trimmed(code, spaceOrTab)); }

ESimCheckoutModel::ESimCheckoutModel(Parts parts) : parts_(std::move(parts)), hop_(&parts_.store.main()) {
  // A store that can answer at once does so now, so a withdrawn rail is never drawn.
  if (parts_.plan.appleProductId) {
    // Without an App Store object the answer counts as known with no product, which takes the
    // Apple rail away from the start. If the store can't answer yet, priceAsked_ stays false and
    // appeared() asks.
    const auto known = parts_.appStore ? parts_.appStore->knownProduct(*parts_.plan.appleProductId)
                                       : std::optional(std::optional<platform::StoreProduct>());
    if (known) {
      priceAsked_ = true;
      if (*known) appleDisplayPrice_ = (*known)->displayPrice;
      else appleUnavailable_ = true;
    }
  }
}

ESimCheckoutModel::~ESimCheckoutModel() {
  // Replies and timers hold a raw `this`, so the hop is closed and both timers are cancelled
  // before the members go away.
  hop_.close();
  if (watchTimer_) parts_.store.main().cancel(*watchTimer_);
  if (scrollTimer_) parts_.store.main().cancel(*scrollTimer_);
}

const EsimLocale& ESimCheckoutModel::locale() const { return parts_.store.texts().locale; }
std::string ESimCheckoutModel::message(const Failure& failure) const { return parts_.store.texts().userMessage(failure); }

void ESimCheckoutModel::track(const char* name, nlohmann::json props) const {
  if (parts_.track) parts_.track(name, parts_.plan.destinationId, std::move(props));
}

// `job` runs on the worker and must work on its own copies, not on the model; `then` is posted
// back through hop_ and may use `this`. The shared pointer keeps the posted closure copyable and
// lets `then` take the result by mutable reference, so it can move from it.
template <typename T>
void ESimCheckoutModel::request(std::function<T()> job, std::function<void(T&)> then) {
  parts_.store.worker()([job = std::move(job), then = std::move(then), post = hop_.poster()]() mutable {
    auto result = std::make_shared<T>(job());
    post([then = std::move(then), result] { then(*result); });
  });
}

// ------------------------------------------------------------------------------------------------
// Texts of the sheet.

std::string ESimCheckoutModel::title() const { return locale().text(parts_.iccid ? "Top up" : "Checkout"); }

std::string ESimCheckoutModel::summaryFlag() const {
  if (parts_.destination) return parts_.destination->displayFlag();
  return flagEmoji(parts_.plan.destinationId).value_or("\U0001F30D");
}

std::string ESimCheckoutModel::summaryTitle() const {
  return parts_.destination ? parts_.destination->name : parts_.plan.destinationId;
}

std::string ESimCheckoutModel::summarySubtitle() const {
  return locale().text(parts_.plan.level == "data" ? "Data eSIM" : "eSIM with a phone number");
}

std::vector<std::pair<std::string, std::string>> ESimCheckoutModel::summaryRows() const {
  const auto& p = parts_.plan;
  std::vector<std::pair<std::string, std::string>> rows{{locale().text("Data"), p.dataText(locale())},
                                                        {locale().text("Valid for"), daysText(p.days, locale())}};
  if (p.level != "data") {
    const std::string voice = locale().formats.integer(p.voiceMin), sms = locale().formats.integer(p.sms);
    rows.emplace_back(locale().text("Calls and texts"), locale().text("%@ min · %@ texts", {voice, sms}));
  }
  if (!p.operatorName.empty()) rows.emplace_back(locale().text("Network"), p.operatorName);
  if (parts_.iccid) {
    const auto& iccid = *parts_.iccid;
    // Shows the last six characters: an ICCID ending in 0123456 appears as "…123456". One of six
    // characters or fewer is shown whole, which also keeps the subtraction from wrapping below
    // zero.
    rows.emplace_back(locale().text("Adds to eSIM"), "\u2026" + (iccid.size() > 6 ? iccid.substr(iccid.size() - 6) : iccid));
  }
  return rows;
}

std::string ESimCheckoutModel::providerNote() const {
  return locale().keyed("Delivered by %@. You get an eSIM to install on this iPhone; it is not a VPN plan.",
                        "Delivered by %@. You get an eSIM to install on your phone; it is not a VPN plan.",
                        {parts_.store.texts().providerName});
}

// ------------------------------------------------------------------------------------------------
// Rails, totals and the pay bar.

std::vector<ESimPayRail> ESimCheckoutModel::offeredRails() const {
  // The Apple rail is listed until the store is known not to sell the product, so it can show
  // before its price has arrived; amountText() has a fallback for that time.
  std::vector<ESimPayRail> rails{ESimPayRail::card, ESimPayRail::crypto};
  if (parts_.plan.appleProductId && !appleUnavailable_) rails.push_back(ESimPayRail::apple);
  return rails;
}

std::string ESimCheckoutModel::railTitle(ESimPayRail rail) const {
  switch (rail) {
    case ESimPayRail::card: return locale().text(parts_.merchantID ? "Apple Pay or card" : "Card");
    case ESimPayRail::crypto: return locale().text("Crypto");
    case ESimPayRail::apple: return locale().text("App Store");
  }
  return {};
}

std::string ESimCheckoutModel::railSubtitle(ESimPayRail rail) const {
  switch (rail) {
    case ESimPayRail::card: return locale().text("Visa, Mastercard, Amex");
    case ESimPayRail::crypto: return locale().text("USDT · USDC stablecoins");
    case ESimPayRail::apple: return locale().text("App Store price");
  }
  return {};
}

std::string ESimCheckoutModel::payLabel() const {
  const std::string amount = amountText(rail_);
  switch (rail_) {
    case ESimPayRail::card: return locale().text("Pay %@", {amount});
    case ESimPayRail::crypto: return locale().text("Pay %@ in crypto", {amount});
    case ESimPayRail::apple: return locale().text("Buy %@", {amount});
  }
  return {};
}

// Returns a code only after the service accepted it. Text that was typed but not applied therefore
// never reaches an order.
std::string ESimCheckoutModel::appliedCode() const {
  if (codeCheck_ && codeCheck_->ok && codeCheck_->code) return *codeCheck_->code;
  return {};
}

// With a plan price of 1000, an accepted code with a total of 800 gives 800. A rejected code, or
// an accepted one without a total, gives 1000.
std::int64_t ESimCheckoutModel::totalCents() const {
  if (codeCheck_ && codeCheck_->ok) return codeCheck_->totalCents.value_or(parts_.plan.priceMinor);
  return parts_.plan.priceMinor;
}

std::string ESimCheckoutModel::amountText(ESimPayRail rail) const {
  // The App Store amount ignores the discount code. It is the store's own price text once known,
  // before that the plan's appleCents, and failing that the plain plan price.
  if (rail == ESimPayRail::apple) {
    if (appleDisplayPrice_) return *appleDisplayPrice_;
    return currencyText(parts_.plan.appleCents.value_or(parts_.plan.priceMinor), locale());
  }
  return currencyText(totalCents(), locale());
}

std::optional<std::string> ESimCheckoutModel::appliedLine() const {
  if (!codeCheck_ || !codeCheck_->ok || !codeCheck_->discountCents) return std::nullopt;
  return locale().text("%@ applied: %@ off", {codeCheck_->code.value_or(code_), currencyText(*codeCheck_->discountCents, locale())});
}

std::optional<std::string> ESimCheckoutModel::reasonLine() const {
  // The complement of appliedLine(): an accepted code with a discount is reported there, and every
  // other check result here, so the two lines never show together. A failed request also ends up
  // here, because applyCode() stores its message as the reason.
  if (!codeCheck_ || (codeCheck_->ok && codeCheck_->discountCents)) return std::nullopt;
  return codeCheck_->reason;
}

std::optional<std::pair<std::string, std::string>> ESimCheckoutModel::priceAndDiscount() const {
  // Left out on the Apple rail, whose amount the code does not change.
  if (rail_ == ESimPayRail::apple || !codeCheck_ || !codeCheck_->ok || !codeCheck_->discountCents) return std::nullopt;
  return std::pair(currencyText(parts_.plan.priceMinor, locale()), "\u2212" + currencyText(*codeCheck_->discountCents, locale()));
}

// ------------------------------------------------------------------------------------------------
// The crypto panel.

std::vector<CryptoChip> ESimCheckoutModel::chips() const {
  std::vector<CryptoChip> out;
  // With fewer than two rails there is nothing to choose between, so no chips are offered.
  if (!onchain_ || onchain_->rails.size() < 2) return out;
  std::vector<std::string> rails = onchain_->rails;
  // Puts "usdt-tron" first and keeps the service's order for the rest: {usdc-base, x, usdt-tron}
  // becomes {usdt-tron, usdc-base, x}. A rail the loop below does not recognise is shown by its
  // raw ID.
  std::stable_partition(rails.begin(), rails.end(), [](const std::string& r) { return r == "usdt-tron"; });
  for (const auto& r : rails) {
    if (r == "usdt-tron") out.push_back({r, "USDT", "Tron", std::array{0.15, 0.63, 0.48}});
    else if (r == "usdc-base") out.push_back({r, "USDC", "Base", std::array{0.15, 0.46, 0.79}});
    else out.push_back({r, r, "", std::nullopt});
  }
  return out;
}

std::string ESimCheckoutModel::sendLine() const {
  if (!onchain_) return {};
  return locale().text("Send exactly %@ %@ on %@", {onchain_->amount, onchain_->token, onchain_->network});
}

std::string ESimCheckoutModel::qrPayload() const {
  if (!onchain_) return {};
  // Falls back to the bare address when the payment URI is empty or is not a valid URL.
  return !onchain_->uri.empty() && isValidURLText(onchain_->uri) ? onchain_->uri : onchain_->address;
}

// Stricter than qrPayload(): the URI must also have a scheme from kWalletSchemes and be openable.
// An empty result means there is no wallet link to offer.
std::string ESimCheckoutModel::walletURL() const {
  if (!onchain_ || onchain_->uri.empty() || !isValidURLText(onchain_->uri)) return {};
  const auto scheme = lowerScheme(onchain_->uri);
  if (std::find(kWalletSchemes.begin(), kWalletSchemes.end(), scheme) == kWalletSchemes.end()) return {};
  return isOpenableUrl(onchain_->uri) ? onchain_->uri : std::string();
}

std::string ESimCheckoutModel::deadlineLine() const {
  if (!onchain_) return {};
  const auto deadline = WireDate::parse(onchain_->expiresAt);
  // An expiry that can't be parsed drops the whole line rather than showing a wrong time.
  if (!deadline) return {};
  return locale().text("Send before %@. It usually lands in a minute.", {locale().formats.shortTime(*deadline, parts_.timeZone)});
}

// ------------------------------------------------------------------------------------------------
// Actions.

void ESimCheckoutModel::appeared() {
  // The sheet may appear more than once. didAppear_ limits the catch-up pass to one per model, and
  // priceAsked_ does the same for the price request.
  if (!didAppear_) {
    didAppear_ = true;
    // The catch-up pass belongs to the process, not to this sheet: it goes on after the sheet.
    if (auto appStore = parts_.appStore) parts_.store.worker()([appStore] { appStore->settleUnfinished(); });
  }
  if (priceAsked_ || !parts_.plan.appleProductId || !parts_.appStore) return;
  // Set before the reply arrives, so appearing again meanwhile does not ask twice.
  priceAsked_ = true;
  request<std::optional<platform::StoreProduct>>(
      [appStore = parts_.appStore, id = *parts_.plan.appleProductId] { return appStore->product(id); },
      [this](std::optional<platform::StoreProduct>& product) {
        if (product) {
          appleDisplayPrice_ = product->displayPrice;
        } else {
          appleUnavailable_ = true;
          // The buyer may have picked the App Store while the price was on its way; that rail is
          // no longer offered, so the choice moves to card.
          if (rail_ == ESimPayRail::apple) rail_ = ESimPayRail::card;
        }
        notify();
      });
}

void ESimCheckoutModel::select(ESimPayRail rail) {
  // The rail is fixed while a payment runs, because paid() reads rail_ again at the end of an App
  // Store purchase to report it.
  if (busy_) return;
  if (rail == ESimPayRail::apple && (!parts_.plan.appleProductId || appleUnavailable_)) return;
  rail_ = rail;
  error_.reset();
  notify();
}

// Changes only the typed text. The last check, and with it the total, stays in force until
// applyCode() gets a reply.
void ESimCheckoutModel::setCode(std::string code) {
  if (code == code_) return;
  code_ = std::move(code);
  notify();
}

void ESimCheckoutModel::revealCode() {
  if (showCode_) return;
  showCode_ = true;
  notify();
}

void ESimCheckoutModel::applyCode() {
  const std::string normal = normalizedDiscountCode(code_);
  if (normal.empty()) return;
  codeBusy_ = true;
  notify();
  // The normalized code is sent, while code_ keeps what was typed. A failed request is stored as a
  // rejected check, so the total goes back to the plan price and any earlier discount is dropped.
  request<Outcome<ESimDiscountCheck>>(
      [api = parts_.store.api(), plan = parts_.plan, device = parts_.deviceID, normal] {
        return api.checkDiscount(normal, plan, device ? device() : std::string());
      },
      [this](Outcome<ESimDiscountCheck>& outcome) {
        if (auto* check = std::get_if<ESimDiscountCheck>(&outcome)) {
          codeCheck_ = std::move(*check);
          if (codeCheck_->ok && onchain_) {
            // Priced for the old total: the next crypto payment asks for new instructions.
            onchain_.reset();
            // With onchain_ empty this only stops the old watcher: it cancels the timer and makes
            // a reply still in flight stale.
            restartWatcher();
          }
        } else {
          codeCheck_ = ESimDiscountCheck{.ok = false, .reason = message(std::get<Failure>(outcome))};
        }
        codeBusy_ = false;
        notify();
      });
}

void ESimCheckoutModel::pay() {
  if (busy_) return;
  busy_ = true;
  error_.reset();
  notify();
  track("pay_sheet_open", {{"plan", parts_.plan.slug}, {"rail", payRailRawValue(rail_)}, {"topup", parts_.iccid.has_value()}});
  // Each path out of pay() has to reach this callback, or busy_ stays set and both pay() and
  // select() keep returning early. A nullopt leaves error_ as it is, which the crypto path relies
  // on because startOnchain() writes its errors there itself.
  const auto finish = [this](std::optional<std::string> error) {
    if (error) error_ = std::move(error);
    busy_ = false;
    notify();
  };
  switch (rail_) {
    case ESimPayRail::card: return payByCard(finish);
    case ESimPayRail::crypto:
      return startOnchain(onchain_ ? onchain_->rail : std::string("usdt-tron"), [finish] { finish(std::nullopt); });
    case ESimPayRail::apple: return payWithAppStore(finish);
  }
}

// Reuses the order while the applied code is the same. After an order without a code, applying
// "SAVE" makes "" differ from "SAVE", so a new order is created at the new price. On reuse `done`
// runs before this method returns. A failure is not kept, so the next call tries again.
void ESimCheckoutModel::ensureCardOrder(std::function<void(Outcome<ESimOrderCreated>)> done) {
  const std::string code = appliedCode();
  if (cardOrder_ && cardOrderCode_ == code) return done(*cardOrder_);
  request<Outcome<ESimOrderCreated>>(
      [api = parts_.store.api(), plan = parts_.plan, device = parts_.deviceID, iccid = parts_.iccid, code, email = email_,
       utm = ESimAPI::campaign(parts_.brandId)] {
        return api.createOrder(plan, device ? device() : std::string(), ESimPayRail::card, iccid, code, email, utm);
      },
      [this, code, done = std::move(done)](Outcome<ESimOrderCreated>& outcome) {
        if (auto* order = std::get_if<ESimOrderCreated>(&outcome)) {
          cardOrder_ = *order;
          // Records the code the order was created with, not appliedCode(), which may have changed
          // while the request was out.
          cardOrderCode_ = code;
        }
        done(std::move(outcome));
      });
}

void ESimCheckoutModel::payByCard(Done done) {
  ensureCardOrder([this, done = std::move(done)](Outcome<ESimOrderCreated> outcome) {
    if (const auto* failure = std::get_if<Failure>(&outcome)) return done(message(*failure));
    const auto& order = std::get<ESimOrderCreated>(outcome);
    // No card form exists here: the card rail never charges, it only says why.
    if (order.fake.value_or(false) || order.publishableKey.value_or("").empty())
      return done(locale().text("Card payments are unavailable right now. Try another method."));
    // Reached only with a publishable key and an order that is not fake. Like the other exits it
    // goes through `done` with a text, so pay() is released.
    if (!order.clientSecret) return done(message(Failure::decode("no client secret")));
    done(locale().text("Card payments aren't available in this build."));
  });
}

void ESimCheckoutModel::payWithAppStore(Done done) {
  const auto buy = [this, done](const ESimOrderCreated& order) {
    // The product named by the order wins over the one in the plan.
    const auto product = order.appleProductId ? order.appleProductId : parts_.plan.appleProductId;
    if (!product || !parts_.appStore) return done(AppStoreFailure{}.userText(locale()));
    request<std::variant<ESimAppStore::Outcome, AppStoreFailure>>(
        [appStore = parts_.appStore, product = *product, id = order.orderId] { return appStore->purchase(product, id); },
        [this, done, id = order.orderId](std::variant<ESimAppStore::Outcome, AppStoreFailure>& result) {
          if (const auto* failure = std::get_if<AppStoreFailure>(&result)) return done(failure->userText(locale()));
          switch (std::get<ESimAppStore::Outcome>(result)) {
            // The order is recorded as paid before `done` clears busy_, so the model never looks
            // ready for another payment with this one still unrecorded.
            case ESimAppStore::Outcome::purchased: paid(id); return done(std::nullopt);
            case ESimAppStore::Outcome::pending:
              return done(locale().text("Waiting for approval. Your eSIM arrives as soon as the purchase is approved."));
            // Cancelling is the buyer's choice, so the sheet is released without an error.
            case ESimAppStore::Outcome::cancelled: return done(std::nullopt);
          }
        });
  };
  // One App Store order serves all attempts on this sheet, so trying again after a cancel or a
  // failure keeps the same order ID. It needs no check against the applied code, because it is
  // created without a code.
  if (appleOrder_) return buy(*appleOrder_);
  request<Outcome<ESimOrderCreated>>(
      [api = parts_.store.api(), plan = parts_.plan, device = parts_.deviceID, iccid = parts_.iccid,
       utm = ESimAPI::campaign(parts_.brandId)] {
        return api.createOrder(plan, device ? device() : std::string(), ESimPayRail::apple, iccid, std::nullopt,
                               std::nullopt, utm);
      },
      [this, buy, done](Outcome<ESimOrderCreated>& outcome) {
        if (const auto* failure = std::get_if<Failure>(&outcome)) return done(message(*failure));
        appleOrder_ = std::get<ESimOrderCreated>(outcome);
        buy(*appleOrder_);
      });
}

// Gets the shared order first, then payment instructions for it on the given rail. Errors go to
// error_, and `done` carries no result; it runs once on success and on failure alike.
void ESimCheckoutModel::startOnchain(std::string rail, std::function<void()> done) {
  ensureCardOrder([this, rail = std::move(rail), done = std::move(done)](Outcome<ESimOrderCreated> outcome) {
    if (const auto* failure = std::get_if<Failure>(&outcome)) {
      error_ = message(*failure);
      notify();
      return done();
    }
    const std::string id = std::get<ESimOrderCreated>(outcome).orderId;
    // Builds the request for a given rail with the order ID fixed, so the second attempt below
    // asks about the same order.
    const auto ask = [api = parts_.store.api(), id](std::string r) { return [api, id, r] { return api.onchain(id, r); }; };
    request<Outcome<ESimOnchainPanel>>(ask(rail), [this, ask, rail, done](Outcome<ESimOnchainPanel>& reply) {
      const auto* failure = std::get_if<Failure>(&reply);
      if (!failure) {
        setOnchain(std::get<ESimOnchainPanel>(std::move(reply)));
        return done();
      }
      // Only a 409 on "usdt-tron" leads to a second request. A 409 on "usdc-base" is shown as an
      // error, so there are at most two requests and no loop between the rails.
      if (failure->kind == Failure::Kind::http && failure->status == 409 && rail == "usdt-tron") {
        // That rail is taken for this order: once more with the other.
        return request<Outcome<ESimOnchainPanel>>(ask("usdc-base"), [this, done](Outcome<ESimOnchainPanel>& second) {
          if (auto* panel = std::get_if<ESimOnchainPanel>(&second)) setOnchain(std::move(*panel));
          else error_ = message(std::get<Failure>(second));
          notify();
          done();
        });
      }
      error_ = message(*failure);
      notify();
      done();
    });
  });
}

void ESimCheckoutModel::setOnchain(ESimOnchainPanel panel) {
  // Both comparisons need the old panel, so they come before it is overwritten.
  const bool railChanged = !onchain_ || onchain_->rail != panel.rail;
  const bool orderChanged = !onchain_ || onchain_->orderId != panel.orderId;
  onchain_ = std::move(panel);
  // Switching rails within one order leaves the running watcher alone, since it polls by order ID
  // and not by rail.
  if (orderChanged || !watched_) restartWatcher();
  if (railChanged && !onchain_->rail.empty()) {
    // A scroll still waiting is replaced, so quick changes of rail end in one scroll. New
    // instructions for the same rail do not scroll at all.
    if (scrollTimer_) parts_.store.main().cancel(*scrollTimer_);
    scrollTimer_ = parts_.store.main().postAfter(kScrollDelay, [this] {
      scrollTimer_.reset();
      scroll_.notify();
    });
  }
  notify();
}

// Does not go through pay(), so busy_ is untouched and a failure shows up only in error_.
void ESimCheckoutModel::switchRail(std::string rail) { startOnchain(std::move(rail), [] {}); }

void ESimCheckoutModel::openOtherCoins() {
  // Uses the same order as the card and crypto rails, so a watcher already running for that order
  // also covers a payment made on the hosted page.
  ensureCardOrder([this](Outcome<ESimOrderCreated> outcome) {
    if (const auto* failure = std::get_if<Failure>(&outcome)) {
      error_ = message(*failure);
      return notify();
    }
    request<Outcome<ESimAPI::Crypto>>([api = parts_.store.api(), id = std::get<ESimOrderCreated>(outcome).orderId] { return api.crypto(id); },
                                      [this](Outcome<ESimAPI::Crypto>& reply) {
                                        if (const auto* failure = std::get_if<Failure>(&reply)) {
                                          error_ = message(*failure);
                                          return notify();
                                        }
                                        const auto& crypto = std::get<ESimAPI::Crypto>(reply);
                                        // The web sheet takes http and https pages only.
                                        if (crypto.fake || !crypto.payURL || !platform::isAbsoluteHttpURL(*crypto.payURL)) return;
                                        safari_ = crypto.payURL;
                                        notify();
                                      });
  });
}

void ESimCheckoutModel::closeWeb() {
  // poll() may already have cleared the page after a payment; a close reported after that changes
  // nothing and sends no second notification.
  if (!safari_) return;
  safari_.reset();
  notify();
}

void ESimCheckoutModel::paid(const std::string& orderId) {
  track("pay_success", {{"plan", parts_.plan.slug}, {"rail", payRailRawValue(rail_)}, {"order", orderId}});
  // Must be set before restartWatcher(), which reads it to decide whether to go on. The other way
  // round, existing crypto instructions would start a new watch on a paid order.
  paidOrder_ = orderId;
  restartWatcher();  // the list and its watcher are gone
  notify();
}

// ------------------------------------------------------------------------------------------------
// The order watcher: one per order id, every 3 s while instructions exist and nothing is paid.

void ESimCheckoutModel::restartWatcher() {
  // Cancelling the timer can't stop a request already sent, so each restart also gets a new
  // number. A reply from run 4 that arrives after the restart to run 5 no longer matches and is
  // dropped.
  ++watchRun_;
  if (watchTimer_) parts_.store.main().cancel(*watchTimer_);
  watchTimer_.reset();
  watched_.reset();
  if (!onchain_ || paidOrder_) return;
  watched_ = onchain_->orderId;
  // The first poll comes one interval after the instructions, not at once.
  watchTimer_ = parts_.store.main().postAfter(kWatchEvery, [this, run = watchRun_] {
    // The timer has fired, so its handle is cleared to keep a later restart or the destructor from
    // cancelling a spent one.
    watchTimer_.reset();
    if (run == watchRun_) poll();
  });
}

void ESimCheckoutModel::poll() {
  const auto run = watchRun_;
  // watched_ is set here: only restartWatcher() clears it, and that also changes watchRun_, which
  // the callers compare before calling poll().
  const std::string id = *watched_;
  request<Outcome<ESimOrderState>>([api = parts_.store.api(), id] { return api.order(id); },
                                   [this, run, id](Outcome<ESimOrderState>& reply) {
                                     if (run != watchRun_) return;
                                     if (const auto* state = std::get_if<ESimOrderState>(&reply);
                                         state && (state->status == "paid" || state->status == "provisioned")) {
                                       safari_.reset();  // a hosted page left open closes first
                                       return paid(id);
                                     }
                                     // Failures and other states: ask again in 3 s.
                                     watchTimer_ = parts_.store.main().postAfter(kWatchEvery, [this, run] {
                                       watchTimer_.reset();
                                       if (run == watchRun_) poll();
                                     });
                                   });
}

}  // namespace sarn::app::esim
