// The view model of the Guardian traffic sections: the destination facts and groups built from the
// traffic model's flows and score cache, the groups the list's filters keep, the rule lists the
// rows read, and the texts of the filter chip, the group headers and the destination rows; and the
// Block and Allow action. The facts are rebuilt only when the flows, the cache or the rule tick
// change; a filter or search change re-filters the groups it already has. Main queue only.
#pragma once

#include <sarnvpn/guardian/guardian_facts.hpp>
#include <sarnvpn/guardian/guardian_rules.hpp>
#include <sarnvpn/guardian/guardian_traffic_model.hpp>
#include <sarnvpn/guardian/rules_page_model.hpp>
#include <sarnvpn/style/palette.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

// A small coloured label: a verdict or a warning flag. No colour: the muted ink.
struct GuardianPillText {
  std::string text;
  std::optional<NamedColor> color;
  friend bool operator==(const GuardianPillText&, const GuardianPillText&) = default;
};

struct GuardianRuleSets {
  std::set<std::string, std::less<>> allow;
  std::set<std::string, std::less<>> deny;
};
// The bound snapshot's lists, else the stored user rules; exact strings.
GuardianRuleSets guardianRuleSets(const GuardianBinding& binding, kit::SharedDefaults* store);

// Stores the rule, sends it to the tunnel through `rules` (none: nothing sent) and binds the
// reply; the tick advances either way. A reply after `life` expired leaves the stored rule and
// touches nothing else.
void applyGuardianRule(kit::SharedDefaults* store, platform::NotifyCenter* notify, GuardianSource* rules,
                       std::shared_ptr<GuardianBinding> binding, std::weak_ptr<const void> life,
                       std::string_view verdict, std::string_view host, platform::Date now);

class GuardianTrafficSectionsModel {
 public:
  static constexpr std::size_t kShownFlags = 4;
  static constexpr std::int64_t kActiveSeconds = 300;

  struct Services {
    StoreProvider store;                          // the user rules; none: reads empty, writes skipped
    platform::NotifyCenter* notify = nullptr;     // none: the protect notification is skipped
    std::shared_ptr<GuardianSource> rules;        // where rule changes go; none: nothing is sent
    const kit::Localizer* texts = nullptr;        // default: the process's
    const kit::LocaleFormats* formats = nullptr;  // default: the process's
    std::function<platform::Date()> now;          // default: the clock
  };

  using RuleSets = GuardianRuleSets;

  struct RowTexts {
    std::string host;
    std::optional<GuardianPillText> verdict;  // scored destinations only
    std::vector<GuardianPillText> flags;      // the first four
    std::string flowLine;
    std::string detailLine;
    bool denied = false;
    bool allowed = false;
    friend bool operator==(const RowTexts&, const RowTexts&) = default;
  };

  struct GroupHeader {
    std::string name;
    std::optional<std::string> flag;  // the leading country's
    bool active = false;              // a row seen in the last 5 minutes
    std::string caption;
    bool expanded = false;
    friend bool operator==(const GroupHeader&, const GroupHeader&) = default;
  };

  // `model` and `binding` must outlive this.
  GuardianTrafficSectionsModel(GuardianTrafficModel& model, Services services, std::shared_ptr<GuardianBinding> binding);
  ~GuardianTrafficSectionsModel();
  GuardianTrafficSectionsModel(const GuardianTrafficSectionsModel&) = delete;
  GuardianTrafficSectionsModel& operator=(const GuardianTrafficSectionsModel&) = delete;

  GuardianTrafficModel& model() const { return model_; }
  GuardianBinding& binding() const { return *binding_; }
  // One fact per flow row, the groups busiest first and the byte total.
  const GuardianFacts& facts() const { return facts_; }
  // The groups with the rows the filters keep.
  const std::vector<GuardianGroup>& visible() const { return visible_; }
  // How often the facts were built (a filter change builds none).
  std::uint64_t builds() const { return builds_; }

  // The bound snapshot's lists, else the stored user rules; exact strings.
  RuleSets ruleSets() const;

  // The warning flags in their fixed order, all of them.
  static std::vector<GuardianPillText> rowFlags(const GuardianFlowFacts& facts, bool denied);
  // "Flagged", "Suspicious", "Known" or "No record", red, orange, blue or green.
  static GuardianPillText verdictPill(std::string_view verdict);
  RowTexts rowTexts(const GuardianFlowFacts& facts) const;
  // The same with the rule lists read once for many rows.
  RowTexts rowTexts(const GuardianFlowFacts& facts, const RuleSets& rules) const;
  GroupHeader groupHeader(const GuardianGroup& group) const;
  // Stores the opposite of the group's expansion.
  void toggleGroup(const GuardianGroup& group);
  // The group, else the class title, else the flag and the country's name (else its code).
  std::optional<std::string> activeFilterLabel() const;

  // Stores the rule, sends it to the tunnel and binds the reply; the tick advances either way. A
  // reply after this model is gone leaves the stored rule and touches nothing else.
  void applyRule(std::string_view verdict, std::string_view host);

  // After a rebuild or a re-filter.
  Signal& changed() { return changed_; }

 private:
  struct Life {};
  void update();

  GuardianTrafficModel& model_;
  Services s_;
  std::shared_ptr<GuardianBinding> binding_;
  GuardianFacts facts_;
  std::vector<GuardianGroup> visible_;
  std::optional<std::uint64_t> builtRevision_;
  std::int64_t builtTick_ = -1;
  std::uint64_t builds_ = 0;
  Signal::Subscription modelChanged_;
  Signal::Subscription bindingChanged_;
  Signal changed_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
