// The "My eSIMs" page and its two access-code dialogs, over the eSIM store. ESimMineModel groups the
// store's eSIMs by phase; ESimRestoreModel claims another device's eSIMs with its access code;
// ESimAccessCodeModel fetches this device's code. Codes move the user's eSIMs: never logged.
// Main queue only.
#pragma once

#include <sarnvpn/esim/esim_store.hpp>

#include <platform/date.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::esim {

class ESimMineModel {
 public:
  static constexpr std::string_view kTitle = "My eSIMs";
  static constexpr std::string_view kEmptyTitle = "No eSIMs yet";
  static constexpr std::string_view kEmptyHintKey = "eSIMs you buy on this iPhone show up here, ready to install.";
  static constexpr std::string_view kEmptyHint = "eSIMs you buy on this computer show up here, ready to install.";
  static constexpr int kPlaceholderRows = 3;

  enum class Block { loading, list, empty };
  struct Section {
    ESim::Phase phase;
    std::string title;
    std::vector<ESim> sims;  // in the store's order
  };

  // `now` defaults to the system clock.
  ESimMineModel(ESimStore& store, std::function<platform::Date()> now = {});
  ~ESimMineModel();
  ESimMineModel(const ESimMineModel&) = delete;
  ESimMineModel& operator=(const ESimMineModel&) = delete;

  Signal& changed() { return changed_; }
  Block block() const;
  // Non-empty phases in the order "Active", "Ready to install", "Past"; made once per change.
  const std::vector<Section>& sections() const { return sections_; }
  // The time the sections were worked out at; rows read their validity at it too.
  platform::Date shownAt() const { return shownAt_; }
  // The empty state's line: the failed load's text, else the hint.
  std::string emptyText() const;

  // On each appearance: phases worked out afresh and a load (free while one runs).
  void appeared();
  void reload();

  static std::string_view sectionTitle(ESim::Phase phase);

 private:
  void rebuild();

  ESimStore& store_;
  std::function<platform::Date()> now_;
  std::vector<Section> sections_;
  platform::Date shownAt_;
  Signal changed_;
  Signal::Subscription watch_;
};

class ESimRestoreModel {
 public:
  static constexpr std::string_view kTitle = "Restore eSIMs";
  static constexpr std::size_t kMinCharacters = 4;

  explicit ESimRestoreModel(ESimStore& store);
  ~ESimRestoreModel();
  ESimRestoreModel(const ESimRestoreModel&) = delete;
  ESimRestoreModel& operator=(const ESimRestoreModel&) = delete;

  Signal& changed() { return changed_; }
  const std::string& code() const { return code_; }
  void setCode(std::string code);
  bool busy() const { return busy_; }
  bool done() const { return done_; }
  // The last attempt's text: green once done, orange otherwise.
  const std::optional<std::string>& message() const { return message_; }
  // At least four characters once spaces and tabs (not line breaks) are trimmed, not busy, not done.
  bool canRestore() const;
  // The claim with the code as typed; on success the store's eSIMs are reloaded before busy clears.
  // Closing the dialog does not stop it: the store completes the claim and reloads.
  void restore();

  static std::string movedText(std::int64_t moved);

 private:
  ESimStore& store_;
  std::string code_;
  bool busy_ = false;
  bool done_ = false;
  bool awaitingReload_ = false;
  std::optional<std::string> message_;
  Signal changed_;
  Signal::Subscription watch_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class ESimAccessCodeModel {
 public:
  static constexpr std::string_view kTitle = "Access code";
  static constexpr std::string_view kFooter =
      "Enter this code on your other device to see your eSIMs there. Keep it private: it moves your eSIMs.";

  explicit ESimAccessCodeModel(ESimStore& store);
  ~ESimAccessCodeModel();
  ESimAccessCodeModel(const ESimAccessCodeModel&) = delete;
  ESimAccessCodeModel& operator=(const ESimAccessCodeModel&) = delete;

  Signal& changed() { return changed_; }
  const std::optional<std::string>& code() const { return code_; }
  const std::optional<std::string>& error() const { return error_; }
  // Each presentation asks again; a success sets the code, a failure the error, never both cleared.
  void load();

 private:
  ESimStore& store_;
  std::optional<std::string> code_;
  std::optional<std::string> error_;
  Signal changed_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace sarn::app::esim
