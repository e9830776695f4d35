/*
 * Supplies the texts, rows and size of a region picker and takes the user's choice. selected_
 * holds either kAuto or a region id, and the label, subtitle and row marks are derived from it on
 * each call. pick() is the one place here that changes it.
 */
#include <sarnvpn/home/region_card_model.hpp>

#include <algorithm>

namespace sarn::app {

std::string RegionCardModel::automatic() const { return texts_.localized("Automatic", "Automatic"); }

std::string RegionCardModel::pickFastest() const {
  return texts_.localized("Picks the fastest working region", "Picks the fastest working region");
}

std::string RegionCardModel::viaThisLocation() const {
  return texts_.localized("Connect via this location", "Connect via this location");
}

// An id that is not in the list still gets a label, its own text in ASCII capitals: "de-1" becomes
// "DE-1". Bytes outside a to z stay as they are, whatever the locale.
std::string regionLabel(const std::string& selected, const RegionList& regions, const kit::Localizer& texts) {
  if (selected == RegionCardModel::kAuto) return texts.localized("Automatic", "Automatic");
  for (const auto& [id, name] : regions)
    if (id == selected) return name;
  std::string upper = selected;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c);
  });
  return upper;
}

std::string RegionCardModel::currentLabel() const { return regionLabel(selected_.get(), regions_, texts_); }

std::string RegionCardModel::subtitle() const { return selected_.get() == kAuto ? pickFastest() : viaThisLocation(); }

std::string RegionCardModel::accessibilityLabel() const {
  return texts_.localized("Region, %@", "Region, %@", {currentLabel()});
}

std::string RegionCardModel::accessibilityHint() const {
  return texts_.localized("Choose a server region", "Choose a server region");
}

std::string RegionCardModel::caption() const { return texts_.localized("VPN region", "VPN region"); }

std::vector<RegionCardModel::Row> RegionCardModel::rows() const {
  const std::string selected = selected_.get();
  std::vector<Row> out;
  out.reserve(regions_.size() + 1);
  // The automatic row comes first and is there even when no regions are known.
  out.push_back({std::string(kAuto), automatic(), pickFastest(), selected == kAuto});
  for (const auto& [id, name] : regions_) out.push_back({id, name, viaThisLocation(), id == selected});
  return out;
}

std::optional<std::string> RegionCardModel::emptyListNote() const {
  if (!regions_.empty()) return std::nullopt;
  constexpr std::string_view note = "No regions are available until the configuration is fetched.";
  return texts_.localized(note, note);
}

double RegionCardModel::popoverHeight() const {
  const double note = regions_.empty() ? kNoteHeight : 0;
  // Three regions make four rows plus 16; an empty list makes one row plus 16 and the note. Longer
  // lists stop at kMaxPopoverHeight.
  return std::min(kMaxPopoverHeight, double(regions_.size() + 1) * kRowHeight + 16 + note);
}

void RegionCardModel::pick(const std::string& id) {
  // Compared before the write, which would make the two equal. Picking the current region again
  // closes the sheet but does not call onPicked_.
  const bool same = id == selected_.get();
  selected_.set(id);
  showSheet_ = false;
  if (!same && onPicked_) onPicked_(id);
}

}  // namespace sarn::app
