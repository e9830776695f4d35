// The scan report: the summary with its time, Rescan and the last error, and the scanned
// destinations in sections by verdict (flagged, suspicious, known, no record), each with its
// pill, context lines, first insight and, for flagged and suspicious ones, Block or "Blocked".
// Reads the traffic model and the bound snapshot at each call; main queue only.
#pragma once

#include <sarnvpn/guardian/guardian_sheet_model.hpp>
#include <sarnvpn/guardian/guardian_traffic_model.hpp>
#include <sarnvpn/guardian/guardian_traffic_sections_model.hpp>

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

class GuardianReportModel {
 public:
  static constexpr std::array<std::string_view, 4> kVerdictOrder = {"blocked", "suspicious", "known", "clear"};

  struct Services {
    StoreProvider store;                       // the user rules; none: reads empty, writes skipped
    platform::NotifyCenter* notify = nullptr;  // none: the protect notification is skipped
    std::shared_ptr<GuardianSource> rules;     // where a Block goes; none: nothing sent
    GuardianPanelTexts texts;
    std::function<platform::Date()> now;       // default: the clock
  };
  struct Section {
    std::string verdict;              // one of kVerdictOrder
    std::vector<std::size_t> items;   // indexes into the report's items, in report order
    friend bool operator==(const Section&, const Section&) = default;
  };
  enum class Control { none, block, blocked };
  struct ItemRow {
    std::string host;
    GuardianPillText pill;
    std::vector<std::string> context;  // reason, network, reverse name: those present
    std::optional<std::string> insight;
    Control control = Control::none;
    friend bool operator==(const ItemRow&, const ItemRow&) = default;
  };

  // `model` and `binding` must outlive this.
  GuardianReportModel(GuardianTrafficModel& model, std::shared_ptr<GuardianBinding> binding, Services services);
  ~GuardianReportModel();
  GuardianReportModel(const GuardianReportModel&) = delete;
  GuardianReportModel& operator=(const GuardianReportModel&) = delete;

  // "blocked", "suspicious" and "known" as they are; every other word "clear".
  static std::string_view verdictClass(std::string_view verdict);
  std::vector<Section> sections() const;
  std::string sectionTitle(std::string_view verdictClass) const;
  std::string summaryLine() const;
  std::string scannedAgo() const;
  bool rescanEnabled() const { return model_.flows() && !model_.scanning(); }
  std::optional<std::string> rescanHint() const;
  std::optional<std::string> errorLine() const;
  static std::string errorText(GuardianScanError error, const kit::Localizer& texts);
  // The bound snapshot's deny list, else the stored one.
  std::set<std::string, std::less<>> deniedHosts() const;
  ItemRow itemRow(const kit::GuardianScanReport::Item& item) const;
  ItemRow itemRow(std::size_t index) const;

  // Opens the confirmation; it does not scan.
  void rescan() { model_.setConfirming(true); }
  // Denies the host: stored at once, then sent; the tick advances when the tunnel answered or not.
  void block(std::size_t index);

 private:
  struct Life {};
  GuardianTrafficModel& model_;
  std::shared_ptr<GuardianBinding> binding_;
  Services s_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

// "Scanned <relative time>" of the model's report time against now; empty without one.
std::string guardianScannedAgo(const GuardianTrafficModel& model, const GuardianPanelTexts& texts, platform::Date now);

}  // namespace sarn::app
