// The texts and states of the traffic sections' header (the count since connect, what the check
// sends where, Ask and Scan, the scan's status and the last report) and of the scan confirmation
// (the destinations a scan would send). Reads the traffic model as it is at each call; main
// queue only.
#pragma once

#include <sarnvpn/guardian/guardian_sheet_model.hpp>
#include <sarnvpn/guardian/guardian_traffic_model.hpp>

#include <platform/date.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sarn::app {

class GuardianTrafficHeaderModel {
 public:
  enum class Status { none, notConnected, error };

  // `model` must outlive this.
  GuardianTrafficHeaderModel(GuardianTrafficModel& model, GuardianPanelTexts texts,
                             std::function<platform::Date()> now = {});

  // "Since connect · N destinations", N the flow report's rows (0 without one).
  std::string countLine() const;
  std::string privacyLine() const;
  std::string askLabel() const;
  // A flow report, a host to send and no scan running.
  bool scanEnabled() const;
  // Dimmed while there is no flow report at all.
  bool scanDimmed() const { return !model_.flows(); }
  std::string scanLabel() const;
  Status status() const;
  std::string statusText() const;
  // The last-scan link: a report and its time.
  bool hasLastScan() const { return model_.report() && model_.reportAt(); }
  std::string lastScanTitle() const;
  // "Scanned <relative time>"; empty without a report time.
  std::string scannedAgo() const;

  // The confirmation: what Send would send, its count line and the sentence naming the check.
  std::vector<std::string> confirmHosts() const;
  std::string confirmTitle() const;
  std::string confirmBackground() const;
  std::string confirmSends(std::size_t count) const;
  // Closes the confirmation and starts the scan (which returns at once while one runs).
  void send(GuardianTrafficModel::Done done = {});

 private:
  GuardianTrafficModel& model_;
  GuardianPanelTexts texts_;
  std::function<platform::Date()> now_;
};

}  // namespace sarn::app
