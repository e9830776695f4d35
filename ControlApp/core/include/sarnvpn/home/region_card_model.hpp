// The region card: which server region the tunnel will use ("auto" or a region id, held in a bound
// text setting) and the popover list that changes it. The card keeps no copy of the choice: every
// text follows the binding's current value.
#pragma once

#include <SarnVPNKit/localizer.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sarn::app {

using RegionList = std::vector<std::pair<std::string, std::string>>;  // (id, name), in display order

// How a region choice reads: "Automatic" for "auto", the region's name when the list has its id,
// else the id upper-cased ("xx" reads "XX").
std::string regionLabel(const std::string& selected, const RegionList& regions, const kit::Localizer& texts);

// A read-write text value owned elsewhere (a settings key).
struct TextBinding {
  std::function<std::string()> get;
  std::function<void(const std::string&)> set;
};

class RegionCardModel {
 public:
  static constexpr std::string_view kAuto = "auto";
  static constexpr double kRowHeight = 52;
  static constexpr double kMaxPopoverHeight = 520;
  static constexpr double kPopoverWidth = 340;
  static constexpr double kNoteHeight = 44;

  struct Row {
    std::string id, title, subtitle;
    bool checked = false;
    friend bool operator==(const Row&, const Row&) = default;
  };

  RegionCardModel(TextBinding selectedRegion, std::function<void(const std::string&)> onPicked,
                  const kit::Localizer& texts)
      : selected_(std::move(selectedRegion)), onPicked_(std::move(onPicked)), texts_(texts) {}

  void setRegions(RegionList regions) { regions_ = std::move(regions); }
  const RegionList& regions() const { return regions_; }
  std::string selectedRegion() const { return selected_.get(); }

  std::string currentLabel() const;
  std::string subtitle() const;
  std::string accessibilityLabel() const;
  std::string accessibilityHint() const;
  std::string caption() const;  // "VPN region"
  std::vector<Row> rows() const;
  // Below a list with "Automatic" alone (no configuration yet): why there is nothing else.
  std::optional<std::string> emptyListNote() const;
  // min(520, (n + 1) × 52 + 16), plus the note's height when there is one; longer lists scroll.
  double popoverHeight() const;

  bool showSheet() const { return showSheet_; }
  void open() { showSheet_ = true; }
  // Closed by a click outside or Escape: no pick.
  void dismiss() { showSheet_ = false; }
  // Writes the id (even an unchanged one), closes the popover, reports only a change.
  void pick(const std::string& id);

 private:
  std::string automatic() const;
  std::string pickFastest() const;
  std::string viaThisLocation() const;

  TextBinding selected_;
  std::function<void(const std::string&)> onPicked_;
  const kit::Localizer& texts_;
  RegionList regions_;
  bool showSheet_ = false;
};

}  // namespace sarn::app
