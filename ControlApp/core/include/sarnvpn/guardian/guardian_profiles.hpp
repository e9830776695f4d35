// Protection profiles in the app: the source that switches one list on or off (downloading and
// verifying its body first where it needs one) and keeps the switched-on lists fresh, and the
// model behind the profile pages. Everything stored goes through the kit's profile store and geo
// store; the running tunnel is told to reload its lists after each change. Main thread only; the
// downloads run on the blocking queue, one after another within a call.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <SarnVPNKit/guardian/profile.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
class LocaleFormats;
}

namespace sarn::app {

// The texts a switch can end with (keys of the app's texts, English as written).
namespace guardian_profile_text {
inline constexpr std::string_view connect = "Connect to download this list.";
inline constexpr std::string_view badSignature = "This list failed its signature check and was not loaded.";
inline constexpr std::string_view failed = "This list could not be downloaded. Try again.";
inline constexpr std::string_view limit = "Too many entries with this list on. Switch another list off first.";
}  // namespace guardian_profile_text

class GuardianProfileSource {
 public:
  virtual ~GuardianProfileSource() = default;
  // True when the running tunnel answers a provider message.
  virtual void isTunnelReachable(std::function<void(bool)> done) = 0;
  // Downloads what the switched-on lists need, refreshes the catalogue and the geo map, and makes
  // the tunnel reload when anything changed.
  virtual void refreshEnabledLists(std::function<void()> done) = 0;
  // Switches one list; none on success, else the text to show.
  virtual void setEnabled(std::string id, bool on, std::function<void(std::optional<std::string>)> done) = 0;
};

struct GuardianProfileServices {
  std::shared_ptr<GuardianSource> tunnel;  // provider messages; none: the tunnel never answers
  BlockingQueue queue;                     // downloads; none: they run inline
  MainQueue* main = nullptr;               // where results go; none: they run inline
  const kit::Localizer* texts = nullptr;   // region names; default: the process's
};

class LiveGuardianProfileSource final : public GuardianProfileSource {
 public:
  explicit LiveGuardianProfileSource(GuardianProfileServices services) : s_(std::move(services)) {}

  void isTunnelReachable(std::function<void(bool)> done) override;
  // Walks the switched-on ids in sorted order.
  void refreshEnabledLists(std::function<void()> done) override;
  // The limit text only after a switch-on: a list just switched off cannot be over the limit.
  void setEnabled(std::string id, bool on, std::function<void(std::optional<std::string>)> done) override;

  // Sends "guardian-profiles-sync" and drops the reply.
  static void sync(const std::shared_ptr<GuardianSource>& tunnel, std::function<void()> done = {});

 private:
  GuardianProfileServices s_;
};

// The name a place shows: the locale's name of a country's code when it has one, else the
// profile's own name.
std::string placeDisplayName(const kit::GuardianProfile& profile, const kit::Localizer& texts);
// "<entries> address ranges", the count grouped for the locale.
std::string guardianRangesText(std::int64_t entries, const kit::Localizer& texts, const kit::LocaleFormats& formats);
// "<name> · <entries> sites" for kind "domains", "... address ranges" for any other kind.
std::string guardianProfileRowText(const kit::GuardianProfile& profile, const kit::Localizer& texts,
                                   const kit::LocaleFormats& formats);

class GuardianProfilesModel {
 public:
  struct Message {
    std::string id;
    std::string text;  // a key of the app's texts
    friend bool operator==(const Message&, const Message&) = default;
  };

  // Reads the catalogue, the custom lists and the switched-on set from the store; nothing is sent.
  GuardianProfilesModel(std::shared_ptr<GuardianProfileSource> source, GuardianProfileServices services);
  ~GuardianProfilesModel();
  GuardianProfilesModel(const GuardianProfilesModel&) = delete;
  GuardianProfilesModel& operator=(const GuardianProfilesModel&) = delete;

  const std::vector<kit::GuardianProfile>& catalogue() const { return catalogue_; }
  const std::vector<kit::GuardianProfile>& custom() const { return custom_; }
  const std::set<std::string>& enabled() const { return enabled_; }
  const std::set<std::string>& busy() const { return busy_; }
  const std::optional<Message>& message() const { return message_; }

  // Block lists: not a place, not "ads", not "ads:…"; catalogue order.
  std::vector<kit::GuardianProfile> lists() const;
  std::optional<kit::GuardianProfile> adsProfile() const;
  std::vector<kit::GuardianProfile> adLists() const { return profiles("ads:"); }
  std::vector<kit::GuardianProfile> regions() const { return profiles("region:"); }
  // Catalogue profiles whose id begins with `prefix` (case-sensitive), catalogue order.
  std::vector<kit::GuardianProfile> profiles(std::string_view prefix) const;
  // Stable, by display name compared as the bytes of its NFC form.
  std::vector<kit::GuardianProfile> countries() const;
  // Switched-on regions (catalogue order), then switched-on countries (display-name order).
  std::vector<kit::GuardianProfile> selectedPlaces() const;
  std::string displayName(const kit::GuardianProfile& profile) const;
  const kit::Localizer& texts() const;

  // Asks for the catalogue while the tunnel answers, then reloads the custom lists and the
  // switched-on set; `done` (optional) after that.
  void refresh(std::function<void()> done = {});
  void setEnabled(const std::string& id, bool on);
  // A custom list was saved: reload and tell the tunnel.
  void customListAdded();
  // Removes the custom lists at these positions of `custom()` (ids taken first), one sync each.
  void deleteCustom(std::vector<std::size_t> positions);

  // After every write of a field, also when the value did not change.
  Signal& changed() { return changed_; }

 private:
  struct Life {};
  template <typename F>
  auto guarded(F f);
  void reloadStored();

  std::shared_ptr<GuardianProfileSource> source_;
  GuardianProfileServices s_;
  std::vector<kit::GuardianProfile> catalogue_;
  std::vector<kit::GuardianProfile> custom_;
  std::set<std::string> enabled_;
  std::set<std::string> busy_;
  std::optional<Message> message_;
  Signal changed_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
