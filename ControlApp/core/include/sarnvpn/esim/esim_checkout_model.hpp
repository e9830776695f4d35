// ESimCheckoutModel: the whole state of one checkout sheet (a new eSIM or a top-up): the plan
// summary, the payment rails and the pay flow (card, crypto, store), the discount code and the
// totals, the crypto transfer instructions with their order watcher, and the paid hand-over. One
// per sheet: its orders, instructions and discount result end with it, and a reply that arrives
// after it is gone is dropped. Main queue only; requests run on the store's worker.
#pragma once

#include <sarnvpn/esim/esim_app_store.hpp>
#include <sarnvpn/esim/esim_store.hpp>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::app::esim {

// The merchant id as a bundle gives it: trimmed; none when empty or an unexpanded "$(" variable.
std::optional<std::string> applePayMerchantID(const std::optional<std::string>& raw);
// A typed discount code as it is sent: Unicode space separators and tabs trimmed at both ends
// (line breaks stay), then upper-cased.
std::string normalizedDiscountCode(std::string_view code);

struct CryptoChip {
  std::string rail, token, network;
  std::optional<std::array<double, 3>> colour;  // sRGB 0…1; none: the system grey
};

class ESimCheckoutModel {
 public:
  static constexpr std::chrono::seconds kWatchEvery{3};
  static constexpr std::chrono::milliseconds kScrollDelay{200};
  // The payment URI schemes of the known on-chain rails: the only ones a wallet row opens.
  static constexpr std::array<std::string_view, 2> kWalletSchemes{"ethereum", "tron"};

  struct Parts {
    ESimStore& store;
    std::shared_ptr<ESimAppStore> appStore;  // null: no store rail
    Plan plan;
    std::optional<Destination> destination;
    std::optional<std::string> iccid;  // set: a top-up of that eSIM
    std::function<std::string()> deviceID;  // called on the worker
    // An analytics event with its destination and properties; may be empty.
    std::function<void(std::string name, std::string dest, nlohmann::json props)> track;
    std::optional<std::string> merchantID;  // applePayMerchantID() of the bundle
    std::string brandId;                    // the campaign text of new orders
    // Where the time of the crypto deadline is shown; empty: the process's zone.
    std::string timeZone;
  };

  explicit ESimCheckoutModel(Parts parts);
  ~ESimCheckoutModel();
  ESimCheckoutModel(const ESimCheckoutModel&) = delete;
  ESimCheckoutModel& operator=(const ESimCheckoutModel&) = delete;

  Signal& changed() { return changed_; }
  // The list is to scroll the crypto section to its top.
  Signal& scrollToCrypto() { return scroll_; }

  const Plan& plan() const { return parts_.plan; }
  const std::optional<std::string>& iccid() const { return parts_.iccid; }
  ESimPayRail rail() const { return rail_; }
  const std::optional<std::string>& appleDisplayPrice() const { return appleDisplayPrice_; }
  bool appleUnavailable() const { return appleUnavailable_; }
  const std::string& code() const { return code_; }
  const std::optional<ESimDiscountCheck>& codeCheck() const { return codeCheck_; }
  bool codeBusy() const { return codeBusy_; }
  bool showCode() const { return showCode_ || !code_.empty(); }
  bool busy() const { return busy_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<ESimOrderCreated>& cardOrder() const { return cardOrder_; }
  const std::string& cardOrderCode() const { return cardOrderCode_; }
  const std::optional<ESimOrderCreated>& appleOrder() const { return appleOrder_; }
  const std::optional<ESimOnchainPanel>& onchain() const { return onchain_; }
  const std::optional<std::string>& paidOrder() const { return paidOrder_; }
  const std::optional<std::string>& safari() const { return safari_; }
  // The order the watcher polls; none while it does not run.
  const std::optional<std::string>& watchedOrder() const { return watched_; }

  // Sheet texts.
  std::string title() const;  // "Top up" or "Checkout"
  std::string summaryFlag() const;
  std::string summaryTitle() const;
  std::string summarySubtitle() const;
  std::vector<std::pair<std::string, std::string>> summaryRows() const;
  std::string providerNote() const;

  // Rails and the pay bar.
  std::vector<ESimPayRail> offeredRails() const;
  std::string railTitle(ESimPayRail rail) const;
  std::string railSubtitle(ESimPayRail rail) const;
  std::string payLabel() const;
  bool showsCryptoPanel() const { return rail_ == ESimPayRail::crypto && onchain_.has_value(); }
  bool showsPayBar() const { return !showsCryptoPanel(); }
  bool showsDiscount() const { return rail_ != ESimPayRail::apple; }

  // Discount and totals.
  std::string appliedCode() const;
  std::int64_t totalCents() const;
  std::string amountText(ESimPayRail rail) const;
  bool canApply() const { return !normalizedDiscountCode(code_).empty(); }
  std::optional<std::string> appliedLine() const;  // the green row
  std::optional<std::string> reasonLine() const;   // the orange row
  // Price and Discount rows when a discount shows: list price, "−" discount.
  std::optional<std::pair<std::string, std::string>> priceAndDiscount() const;

  // The crypto panel (meaningful while `onchain` is set).
  std::vector<CryptoChip> chips() const;  // empty with fewer than two rails
  std::string sendLine() const;
  std::string qrPayload() const;
  std::string walletURL() const;     // empty: no wallet row
  std::string deadlineLine() const;  // empty: only "Waiting for payment"

  // Actions.
  void appeared();  // the list came on screen: the store price lookup, once the catch-up pass
  void select(ESimPayRail rail);
  void setCode(std::string code);
  void revealCode();
  void applyCode();
  void pay();
  void switchRail(std::string rail);
  void openOtherCoins();
  void closeWeb();

 private:
  template <typename T>
  void request(std::function<T()> job, std::function<void(T&)> then);
  using Done = std::function<void(std::optional<std::string> error)>;
  void ensureCardOrder(std::function<void(Outcome<ESimOrderCreated>)> done);
  void payByCard(Done done);
  void payWithAppStore(Done done);
  void startOnchain(std::string rail, std::function<void()> done);
  void setOnchain(ESimOnchainPanel panel);
  void paid(const std::string& orderId);
  void restartWatcher();
  void poll();
  void track(const char* name, nlohmann::json props) const;
  const EsimLocale& locale() const;
  std::string message(const Failure& failure) const;
  void notify() { changed_.notify(); }

  Parts parts_;
  Signal changed_, scroll_;
  ESimPayRail rail_ = ESimPayRail::card;
  std::optional<std::string> appleDisplayPrice_;
  bool appleUnavailable_ = false;
  std::string code_;
  std::optional<ESimDiscountCheck> codeCheck_;
  bool codeBusy_ = false;
  bool showCode_ = false;
  std::string email_;  // nothing edits it: orders go without one
  bool busy_ = false;
  std::optional<std::string> error_;
  std::optional<ESimOrderCreated> cardOrder_;
  std::string cardOrderCode_;
  std::optional<ESimOrderCreated> appleOrder_;
  std::optional<ESimOnchainPanel> onchain_;
  std::optional<std::string> paidOrder_;
  std::optional<std::string> safari_;
  bool didAppear_ = false;
  bool priceAsked_ = false;
  std::optional<std::string> watched_;
  std::optional<MainQueue::TimerId> watchTimer_, scrollTimer_;
  std::uint64_t watchRun_ = 0;
  MainHop hop_;
};

}  // namespace sarn::app::esim
