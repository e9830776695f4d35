// The two pages opened from the Profiles page, over its model: countries and regions (selected
// places as chips, regions as switches, countries searchable by name or whole code) and a custom
// list (named, imported from a web address or pasted, counted, saved switched on). Main thread only.
#pragma once

#include <sarnvpn/guardian/guardian_profiles.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <SarnVPNKit/guardian/profile.hpp>
#include <platform/http_session.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
class LocaleFormats;
class Localizer;
}  // namespace sarn::kit

namespace sarn::app {

class GuardianPlacesModel {
 public:
  enum class RowState { none, busy, selected };

  // `geoLine`: the regional-data line of the rules page, read at every use.
  GuardianPlacesModel(std::shared_ptr<GuardianProfilesModel> profiles, std::function<std::string()> geoLine);
  ~GuardianPlacesModel();
  GuardianPlacesModel(const GuardianPlacesModel&) = delete;
  GuardianPlacesModel& operator=(const GuardianPlacesModel&) = delete;

  const std::string& query() const { return query_; }
  void setQuery(std::string query);

  // Trimmed of spaces and tabs and lower-cased (ICU's root locale): every country when that is
  // empty, else those whose lower-cased display name holds it or whose code is it whole.
  std::vector<kit::GuardianProfile> filteredCountries() const;
  // Only while the query is empty as typed, and only when there are regions.
  bool showsRegions() const;
  std::vector<kit::GuardianProfile> regions() const { return profiles_->regions(); }
  std::vector<kit::GuardianProfile> chips() const { return profiles_->selectedPlaces(); }
  RowState rowState(const std::string& id) const;
  bool isOn(const std::string& id) const { return profiles_->enabled().contains(id); }
  bool isBusy(const std::string& id) const { return profiles_->busy().contains(id); }
  std::string displayName(const kit::GuardianProfile& p) const { return profiles_->displayName(p); }
  // The model's message, whatever profile it is about.
  std::optional<std::string> message() const;
  std::string geoLine() const { return geoLine_ ? geoLine_() : std::string(); }

  void toggleCountry(const std::string& id);
  void setRegion(const std::string& id, bool on) { profiles_->setEnabled(id, on); }
  void removeChip(const std::string& id) { profiles_->setEnabled(id, false); }

  GuardianProfilesModel& profiles() { return *profiles_; }
  // The query changed, or the profiles model did.
  Signal& changed() { return changed_; }

 private:
  std::shared_ptr<GuardianProfilesModel> profiles_;
  std::function<std::string()> geoLine_;
  std::string query_;
  Signal changed_;
  Signal::Subscription profilesChanged_;
};

struct CustomListServices {
  BlockingQueue queue;        // imports and long parses; none: inline
  MainQueue* main = nullptr;  // where their results go; none: inline
  const kit::Localizer* texts = nullptr;        // default: the process's
  const kit::LocaleFormats* formats = nullptr;  // default: the process's
  std::function<void()> onSaved;                // after a list was stored
  std::chrono::milliseconds importLimit{15'000};  // the whole exchange
};

class GuardianCustomListModel {
 public:
  static constexpr std::size_t kImportBytes = 8'000'000;
  static constexpr int kRedirects = 10;
  // Longer texts are parsed off the main thread.
  static constexpr std::size_t kInlineParseBytes = std::size_t{64} << 10;

  explicit GuardianCustomListModel(CustomListServices services);
  ~GuardianCustomListModel();
  GuardianCustomListModel(const GuardianCustomListModel&) = delete;
  GuardianCustomListModel& operator=(const GuardianCustomListModel&) = delete;

  const std::string& name() const { return name_; }
  void setName(std::string name);
  const std::string& url() const { return url_; }
  void setUrl(std::string url);
  const std::string& text() const { return *text_; }
  void setText(std::string text);
  bool importing() const { return importing_; }
  bool importFailed() const { return importFailed_; }

  // The address as written begins "http" and reads as a URL with a host; not while importing.
  bool canImport() const;
  // Fetches the address (redirects followed, the first kImportBytes kept); a 200 whose kept bytes
  // are UTF-8 replaces the text, and an empty name becomes the address's host.
  void importFromLink();
  // The hosts of the newest finished parse, and whether it is of the current text.
  std::size_t hostCount() const { return hosts_.size(); }
  bool parsed() const { return parsedRevision_ == revision_; }
  std::string countLine() const;
  bool canSave() const { return parsed() && !hosts_.empty(); }
  // Stores the list switched on and calls onSaved; false (nothing stored) when it cannot be kept.
  bool save();

  // What an import's reply gives: the text of a 200 whose body is UTF-8, else none.
  static std::optional<std::string> importedText(const platform::HttpResult& result);
  // The request and session of one import.
  static platform::HttpRequest importRequest(std::string url, std::chrono::milliseconds limit);
  static platform::HttpSession importSession();

  Signal& changed() { return changed_; }

 private:
  struct Life {};
  void parse();
  const kit::Localizer& texts() const;

  CustomListServices s_;
  std::string name_;
  std::string url_;
  // Shared with a parse still running, so a long text is never copied for it.
  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
  bool importing_ = false;
  bool importFailed_ = false;
  std::uint64_t revision_ = 0;
  std::uint64_t parsedRevision_ = 0;
  std::vector<std::string> hosts_;
  Signal changed_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
