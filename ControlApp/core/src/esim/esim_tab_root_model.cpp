/*
 * Drives the eSIM tab, the destination opened through a link, and the phone number offer. A link
 * arrives as an id from the router; the tab model copies it into linked_, switches to the shop and
 * has the router's value cleared. The linked destination model then looks that id up in the
 * store's lists before asking the service, and the number model loads one fixed destination and
 * keeps its plans that are more than data. Callbacks that can outlive their model check alive_
 * first.
 */
#include <sarnvpn/esim/esim_tab_root_model.hpp>

#include <sarnvpn/esim/wire_texts.hpp>

#include "text_case.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace sarn::app::esim {

namespace {
// Plain ASCII ranges, so the result does not depend on the C locale and bytes of other alphabets
// are refused.
bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

// Link ids come from outside the app, so their form is checked before they are used in a request:
// "middle-east" passes, while "-asia", "a/b" and an id of 65 characters do not.
bool isLinkableDestinationId(std::string_view id) {
  if (id.empty() || id.size() > 64 || !isAlnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

ESimTabRootModel::ESimTabRootModel(Parts parts) : parts_(parts) {
  navigationWatch_ = parts_.navigation.changed().connect([this] { changed_.notify(); });
}

ESimTabRootModel::~ESimTabRootModel() = default;

void ESimTabRootModel::setSegment(Segment segment) {
  if (segment_ == segment) return;
  segment_ = segment;
  changed_.notify();
}

void ESimTabRootModel::appeared() {
  // Subscribes on the first appearance alone; later ones just pick up a waiting link.
  if (!listening_) {
    listening_ = true;
    routerWatch_ = parts_.router.changed().connect([this] { takeLink(parts_.router.esimDestination()); });
  }
  takeLink(parts_.router.esimDestination());
}

void ESimTabRootModel::takeLink(const std::optional<std::string>& id) {
  // Lets the change that comes from clearing the router pass without closing the linked
  // destination.
  if (!id) return;
  // Clearing is posted rather than done here, since this may be running inside the router's own
  // notification. If the model is gone by then, the link stays in the router.
  parts_.main.post([router = &parts_.router, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.expired()) router->setEsimDestination(std::nullopt);
  });
  segment_ = Segment::shop;
  linked_ = *id;
  changed_.notify();
}

void ESimTabRootModel::linkedClosed() {
  if (!linked_) return;
  linked_.reset();
  changed_.notify();
}

void ESimTabRootModel::numberClosed() { parts_.navigation.setEsimOpenNumber(false); }

ESimLinkedDestinationModel::ESimLinkedDestinationModel(ESimStore& store, std::string id)
    : store_(store), id_(std::move(id)) {}

ESimLinkedDestinationModel::~ESimLinkedDestinationModel() = default;

void ESimLinkedDestinationModel::load() {
  if (dest_) return;
  if (!isLinkableDestinationId(id_)) {
    failed_ = true;
    changed_.notify();
    return;
  }
  // Links may differ in case from the catalogue, so both sides are folded: "fr" finds "FR".
  const std::string folded = textcase::lower(id_);
  for (const auto* list : {&store_.countries(), &store_.regions()})
    for (const auto& d : *list)
      if (textcase::lower(d.id) == folded) {
        // Prefers details fetched earlier, which may hold plans, over the bare catalogue entry.
        dest_ = store_.cachedDestination(d.id).value_or(d);
        changed_.notify();
        return;
      }
  // Without a match the key takes the usual case: two letters become upper case ("fr" to "FR"),
  // longer ids lower case ("Europe" to "europe").
  std::string key = id_.size() == 2 ? textcase::upper(id_) : folded;
  store_.destination(std::move(key), false, [this, alive = std::weak_ptr<int>(alive_)](Outcome<Destination> outcome) {
    if (alive.expired()) return;
    if (auto* got = std::get_if<Destination>(&outcome))
      dest_ = std::move(*got);
    else
      failed_ = true;
    changed_.notify();
  });
}

void ESimLinkedDestinationModel::retry() {
  failed_ = false;
  changed_.notify();
  // Does nothing more if a destination is already there; an id of the wrong form fails again at
  // once, without a request.
  load();
}

ESimNumberModel::ESimNumberModel(Parts parts) : parts_(std::move(parts)) {}

ESimNumberModel::~ESimNumberModel() = default;

std::optional<std::int64_t> ESimNumberModel::lowestPrice() const {
  if (plans_.empty()) return std::nullopt;
  // The plans are sorted by days first, so the cheapest need not be in front and all must be
  // compared.
  return std::min_element(plans_.begin(), plans_.end(), [](const Plan& a, const Plan& b) { return a.priceMinor < b.priceMinor; })
      ->priceMinor;
}

std::optional<std::string> ESimNumberModel::fromText() const {
  const auto lowest = lowestPrice();
  if (!lowest) return std::nullopt;
  return "From " + priceText(*lowest, parts_.store.texts().locale);
}

void ESimNumberModel::appeared() {
  if (parts_.track) parts_.track("landing_view", std::string(kDestination), nlohmann::json{{"screen", "number"}});
  load(false);
}

void ESimNumberModel::load(bool refresh) {
  parts_.store.destination(std::string(kDestination), refresh,
                           [this, alive = std::weak_ptr<int>(alive_)](Outcome<Destination> outcome) {
                             if (alive.expired()) return;
                             if (auto* got = std::get_if<Destination>(&outcome)) {
                               dest_ = std::move(*got);
                               error_.reset();
                               // Emptied first, so a reply without plans does not leave the old
                               // ones on show.
                               plans_.clear();
                               if (dest_->plans)
                                 std::copy_if(dest_->plans->begin(), dest_->plans->end(), std::back_inserter(plans_),
                                              [](const Plan& p) { return p.level != "data"; });
                               std::stable_sort(plans_.begin(), plans_.end(), [](const Plan& a, const Plan& b) {
                                 // Shorter plans first, the cheaper one first among equal days: 7
                                 // days at 500, 7 days at 900, then 30 days at 300.
                                 return a.days != b.days ? a.days < b.days : a.priceMinor < b.priceMinor;
                               });
                             } else if (!dest_) {
                               error_ = parts_.store.texts().userMessage(std::get<Failure>(outcome));
                             } else {
                               // A failed refresh keeps the destination already shown and stays
                               // silent.
                               return;
                             }
                             changed_.notify();
                           });
}

}  // namespace sarn::app::esim
