/*
 * Holds the state of a page for the protection switch, the threat categories and the user's allow
 * and deny hosts. setProtection(), setCategory() and applyRule() write to the shared store first
 * and then pass a message to send(), which may put the reply's snapshot into the binding. The
 * binding shares that snapshot, and the model repeats its change signal to its own listeners.
 * Where there is no snapshot, the rule lists come from the store.
 */
#include <sarnvpn/guardian/rules_page_model.hpp>

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>

namespace sarn::app {
namespace {

using kit::GuardianMessage;

}  // namespace

// ---- GuardianBinding ---------------------------------------------------------------------------

std::shared_ptr<GuardianBinding> GuardianBinding::constantAbsent() {
  // A binding made with true ignores set(), so a reply cannot give it a snapshot; tick() still
  // notifies.
  return std::shared_ptr<GuardianBinding>(new GuardianBinding(true));
}

void GuardianBinding::set(std::optional<kit::GuardianSnapshot> snapshot) {
  if (constant_) return;
  snapshot_ = std::move(snapshot);
  changed_.notify();
}

void GuardianBinding::tick() {
  // Announces a change that lies outside the snapshot, such as a new value in the store.
  ++localTick_;
  changed_.notify();
}

// ---- RulesPageModel ----------------------------------------------------------------------------

RulesPageModel::RulesPageModel(RulesPageServices services, std::shared_ptr<GuardianBinding> binding)
    : s_(std::move(services)), binding_(binding ? std::move(binding) : GuardianBinding::constantAbsent()) {
  if (!s_.texts) s_.texts = &kit::Localizer::shared();
  if (!s_.formats) s_.formats = &kit::LocaleFormats::shared();
  if (!s_.geoInfo) s_.geoInfo = [] { return kit::GuardianGeoStore::info(); };
  if (!s_.now) s_.now = platform::Date::now;
  offMask_ = storedOffMask(store().get());
  bindingChanged_ = binding_->changed().connect([this] { changed_.notify(); });
}

RulesPageModel::~RulesPageModel() = default;

std::shared_ptr<kit::SharedDefaults> RulesPageModel::store() const { return s_.store ? s_.store() : nullptr; }

std::int64_t RulesPageModel::storedOffMask(kit::SharedDefaults* store) {
  // A set bit means that a category is off, so zero without a store leaves them all on.
  if (!store) return 0;
  return store->integerForKey(GuardianMessage::categoriesOffKey) & kMaskBits;
}

void RulesPageModel::setOffMask(std::int64_t mask) {
  // Masked before the comparison, so a difference in other bits is no change. Only the copy in
  // memory moves here; setCategory() is what stores and sends a mask.
  mask &= kMaskBits;
  if (mask == offMask_) return;
  offMask_ = mask;
  changed_.notify();
}

void RulesPageModel::setNewDeny(std::string text) {
  if (text == newDeny_) return;
  newDeny_ = std::move(text);
  changed_.notify();
}

bool RulesPageModel::canAdd() const { return !trimmedBlanks(newDeny_).empty(); }

bool RulesPageModel::protectionOn() const { return guardianEnabled(store().get()).value_or(true); }

void RulesPageModel::setProtection(bool on) {
  // Stored before the callbacks and the tick, because protectionOn() reads the store and listeners
  // would otherwise still see the old value.
  if (auto st = store()) st->setBool(on, GuardianMessage::enabledKey);
  if (s_.switchChanged) s_.switchChanged();
  binding_->tick();
  send(GuardianMessage::enabled(on), true, false);
}

std::vector<RulesPageModel::Category> RulesPageModel::categories() const {
  std::vector<Category> out;
  if (!s_.categories) return out;
  for (const auto& [key, bit] : s_.categories()) {
    // The configuration keeps bits 0 to 15 only; a stray one would shift past the mask.
    if (bit < 0 || bit > 15) continue;
    // With offMask_ 5, binary 101, the categories at bits 0 and 2 are off and the one at bit 1 is
    // on.
    out.push_back({key, bit, threatCategoryTitle(key, *s_.texts), ((offMask_ >> bit) & 1) == 0});
  }
  return out;
}

void RulesPageModel::setCategory(std::string_view key, bool on) {
  if (!s_.categories) return;
  const auto all = s_.categories();
  const auto it = all.find(std::string(key));
  if (it == all.end() || it->second < 0 || it->second > 15) return;
  const std::int64_t bit = std::int64_t{1} << it->second;
  // With mask 1, switching off the category at bit 2 gives 1 | 4 = 5, and switching it on again
  // gives 5 & ~4 = 1.
  offMask_ = (on ? offMask_ & ~bit : offMask_ | bit) & kMaskBits;
  if (auto st = store()) st->setInteger(offMask_, GuardianMessage::categoriesOffKey);
  changed_.notify();
  send(GuardianMessage::categoriesOff(offMask_), false, false);
}

UserRules RulesPageModel::ruleLists() const {
  // A snapshot takes precedence over the store, even when its lists are empty.
  if (const auto& snap = binding_->snapshot()) return {snap->allow, snap->deny};
  return userRules(store().get());
}

void RulesPageModel::addDenied() {
  // Copied into a string first, because the trimmed view points into newDeny_, which is cleared
  // next.
  const std::string host(trimmedBlanks(newDeny_));
  newDeny_.clear();
  changed_.notify();
  if (host.empty()) return;
  applyRule(GuardianMessage::deny, host);
}

void RulesPageModel::applyRule(std::string_view verdict, std::string_view host) {
  const std::string normalized = normalizeRuleHost(host);
  // Checked up front, so a host that cannot be stored is neither written nor sent.
  if (!isStorableRuleHost(normalized)) return;
  setUserRule(store().get(), s_.notify, host, verdict, s_.now());
  // The tick comes with or without a reply, so listeners read the lists again even if only the
  // store has changed.
  send(GuardianMessage::rule(verdict, normalized), true, true);
}

// bindReply puts a reply that holds a snapshot into the binding, while tickAfter ticks even after
// an empty one. setCategory() needs neither, having already notified.
void RulesPageModel::send(std::string message, bool bindReply, bool tickAfter) {
  if (!s_.source) {
    if (tickAfter) binding_->tick();
    return;
  }
  // The binding outlives the page (its host owns it), but a reply after the page is gone
  // belongs to no one: it writes nothing.
  s_.source->snapshot(message, [weak = std::weak_ptr<Life>(life_), binding = binding_, bindReply,
                                tickAfter](std::optional<kit::GuardianSnapshot> snap) {
    if (!weak.lock()) return;
    if (bindReply && snap) binding->set(std::move(snap));
    if (tickAfter) binding->tick();
  });
}

std::string RulesPageModel::geoLine() const { return geoLine(s_.geoInfo(), *s_.texts, *s_.formats); }

std::string RulesPageModel::geoLine(const std::optional<kit::GuardianGeoStore::Info>& info, const kit::Localizer& texts,
                                    const kit::LocaleFormats& formats) {
  if (!info) return texts.localized("guardian_geo_none", "Regional data: not downloaded yet");
  return texts.localized("guardian_geo_line", "Regional data: %1$@, %2$@ ranges",
                         {formats.abbreviatedDay(info->date), formats.integer(info->v4 + info->v6)});
}

}  // namespace sarn::app
