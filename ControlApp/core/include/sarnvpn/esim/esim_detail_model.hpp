// One eSIM of the device as "My eSIMs" shows it: its status pill and flag, its list row, and its own
// page with what is left, the number, the install button, the top-up plans and the codes. All of it
// comes from the record and one time (taken when the page appears or the list is rebuilt), so
// nothing ticks while it shows. Main queue only.
#pragma once

#include <sarnvpn/esim/esim_store.hpp>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::app::esim {

// The pill of an eSIM: its phase in a word and a colour.
struct SimStatus {
  enum class Tint { green, tint, secondary };
  std::string text;
  Tint tint = Tint::tint;
  static SimStatus of(const ESim& sim, ESim::Phase phase, const EsimLocale& locale);
  friend bool operator==(const SimStatus&, const SimStatus&) = default;
};

std::string_view tintName(SimStatus::Tint tint);  // "green", "tint", "secondary"

// The eSIM's own flag, else the destination code's, else the globe showing Europe and Africa.
std::string simFlag(const ESim& sim);

// A row of "My eSIMs".
struct SimRow {
  struct UsageBlock {
    bool bar = false;  // limited allowances only
    double fractionLeft = 0;
    std::string amount;  // "Unlimited data", or what is left of the total
    std::optional<std::string> validity;
  };
  std::string title;  // the destination's name, else its code
  std::string flag;
  std::string line;
  SimStatus status;
  // Only with usage that is unlimited or has a total above 0.
  std::optional<UsageBlock> usage;

  static SimRow of(const ESim& sim, ESim::Phase phase, platform::Date now, const EsimLocale& locale);
};

class ESimDetailModel {
 public:
  using Track = std::function<void(std::string name, std::string dest, nlohmann::json props)>;
  struct Parts {
    ESimStore& store;
    ESim sim;
    Track track;                           // may be empty
    std::function<platform::Date()> now;  // empty: the system clock
  };

  struct UsageRow {
    bool unlimited = false;
    std::string remaining;  // limited: the amount left
    std::string ofTotal;    // limited: "left of " and the total
    double fractionLeft = 1;  // a full bar without a total
    std::optional<std::string> validity;
    std::optional<std::string> minutes;  // only with a voice allowance of at least 1
    std::optional<std::string> texts;    // only with a text allowance of at least 1
  };
  struct CopyRow {
    std::string label;
    std::string value;
  };

  static constexpr std::string_view kInstallFooter =
      "An eSIM installs once per phone. If you deleted it from Settings, it may not install again.";
  static constexpr std::string_view kTopupHeader = "Add data";
  static constexpr std::string_view kTopupFooter = "Data is added to this eSIM. Nothing to reinstall.";
  static constexpr std::string_view kCannotReload =
      "This eSIM cannot be reloaded. A new eSIM for the same destination works instead.";

  explicit ESimDetailModel(Parts parts);
  ~ESimDetailModel();
  ESimDetailModel(const ESimDetailModel&) = delete;
  ESimDetailModel& operator=(const ESimDetailModel&) = delete;

  Signal& changed() { return changed_; }
  const ESim& sim() const { return parts_.sim; }
  const std::string& title() const { return parts_.sim.destination; }  // verbatim, may be empty
  std::string flag() const { return simFlag(parts_.sim); }
  ESim::Phase phase() const { return phase_; }
  SimStatus status() const;
  std::optional<UsageRow> usageRow() const;  // none without usage
  std::string installLabel() const;          // "Install eSIM" before installing, else "Install again"
  std::vector<CopyRow> detailRows() const;   // ICCID, then the order when there is one

  // None until the fetch has answered with a list; a failed fetch stays none.
  const std::optional<std::vector<Plan>>& topups() const { return topups_; }
  bool topupsLoaded() const { return topupsLoaded_; }
  // One row per plan when there are some and the eSIM takes top-ups; else the "cannot be reloaded" line.
  bool showsTopupRows() const;
  std::optional<std::string> topupFooter() const;  // only under the rows

  // The page appears: the time for phase and validity is taken afresh; top-ups are fetched once per page.
  void appeared();
  // A top-up row: "topup_accepted", then its checkout. Out of range: nothing.
  void acceptTopup(std::size_t index);
  const std::optional<Plan>& checkout() const { return checkout_; }
  void closeCheckout();
  bool installOpen() const { return installOpen_; }
  void openInstall();
  void closeInstall();

  std::string text(std::string_view english) const { return parts_.store.texts().locale.text(english); }

 private:
  void track(const char* name, nlohmann::json props) const;

  Parts parts_;
  platform::Date now_;
  ESim::Phase phase_;
  bool fetching_ = false;
  bool topupsLoaded_ = false;
  std::optional<std::vector<Plan>> topups_;
  std::optional<Plan> checkout_;
  bool installOpen_ = false;
  Signal changed_;
  MainHop hop_;
};

}  // namespace sarn::app::esim
