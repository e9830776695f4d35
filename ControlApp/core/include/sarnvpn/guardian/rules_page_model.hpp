// The rules page: the protection switch, one switch per configured threat category, and the two
// host lists "Always allow" and "Always block". Every change goes to the shared settings store
// first (the tunnel daemon reads it when it next starts, the content filter at once), then to the
// running tunnel; a snapshot in the reply replaces the bound one. Main thread only.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <SarnVPNKit/guardian/geo_store.hpp>
#include <SarnVPNKit/guardian/records.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
class LocaleFormats;
class Localizer;
}  // namespace sarn::kit
namespace sarn::platform {
class NotifyCenter;
}

namespace sarn::app {

// The tunnel's last Guardian snapshot as a screen binds it, and the screen's change counter,
// owned by whoever shows the screen. The settings window binds a constant absent one: it ignores
// assignments, so that page always shows the store.
class GuardianBinding {
 public:
  GuardianBinding() = default;
  static std::shared_ptr<GuardianBinding> constantAbsent();

  const std::optional<kit::GuardianSnapshot>& snapshot() const { return snapshot_; }
  void set(std::optional<kit::GuardianSnapshot> snapshot);
  std::int64_t localTick() const { return localTick_; }
  void tick();
  Signal& changed() { return changed_; }

 private:
  explicit GuardianBinding(bool constant) : constant_(constant) {}
  bool constant_ = false;
  std::optional<kit::GuardianSnapshot> snapshot_;
  std::int64_t localTick_ = 0;
  Signal changed_;
};

struct RulesPageServices {
  StoreProvider store;                          // none: reads empty, writes skipped
  platform::NotifyCenter* notify = nullptr;     // none: the protect notification is skipped
  std::shared_ptr<GuardianSource> source;       // where the messages go; none: nothing is sent
  // The configuration's protection categories, key to bit 0..15, read at every use.
  std::function<std::map<std::string, int>()> categories;
  const kit::Localizer* texts = nullptr;        // default: the process's
  const kit::LocaleFormats* formats = nullptr;  // default: the process's
  std::function<void()> switchChanged;          // after SharedKeys::guardianEnabled is written
  std::function<std::optional<kit::GuardianGeoStore::Info>()> geoInfo;  // default: the geo map's header
  std::function<platform::Date()> now;          // default: the clock
};

class RulesPageModel {
 public:
  static constexpr std::uint16_t kMaskBits = 0xFFFF;

  struct Category {
    std::string key;
    int bit = 0;
    std::string title;
    bool on = true;
    friend bool operator==(const Category&, const Category&) = default;
  };

  RulesPageModel(RulesPageServices services, std::shared_ptr<GuardianBinding> binding);
  ~RulesPageModel();
  RulesPageModel(const RulesPageModel&) = delete;
  RulesPageModel& operator=(const RulesPageModel&) = delete;

  // The categories switched off, bit n for category bit n; the store's low 16 bits when made.
  std::int64_t offMask() const { return offMask_; }
  // The store's mask as the page starts with it (also the settings tab's value).
  static std::int64_t storedOffMask(kit::SharedDefaults* store);
  // The host's reading of the stored mask (the settings tab's); its low 16 bits, nothing stored.
  void setOffMask(std::int64_t mask);

  const std::string& newDeny() const { return newDeny_; }
  void setNewDeny(std::string text);
  // The Add button: enabled while the field holds more than spaces and tabs.
  bool canAdd() const;

  // On unless the store holds false; the snapshot's own flag is not consulted.
  bool protectionOn() const;
  void setProtection(bool on);

  // The configured categories in plain byte order of their keys.
  std::vector<Category> categories() const;
  void setCategory(std::string_view key, bool on);

  // The bound snapshot's lists, else the store's.
  UserRules ruleLists() const;
  // Trims spaces and tabs, empties the field and, when something is left, denies it.
  void addDenied();
  // Stores the rule, then sends it to the tunnel; the reply's snapshot is bound and the tick
  // raised either way. A host that is not storable once normalised changes and sends nothing.
  void applyRule(std::string_view verdict, std::string_view host);

  // "Changes apply the next time you connect." shows while no snapshot is bound.
  bool snapshotBound() const { return binding_->snapshot().has_value(); }
  std::string geoLine() const;
  static std::string geoLine(const std::optional<kit::GuardianGeoStore::Info>& info, const kit::Localizer& texts,
                             const kit::LocaleFormats& formats);

  GuardianBinding& binding() { return *binding_; }
  Signal& changed() { return changed_; }

 private:
  struct Life {};
  std::shared_ptr<kit::SharedDefaults> store() const;
  void send(std::string message, bool bindReply, bool tickAfter);

  RulesPageServices s_;
  std::shared_ptr<GuardianBinding> binding_;
  Signal::Subscription bindingChanged_;
  std::int64_t offMask_ = 0;
  std::string newDeny_;
  Signal changed_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
