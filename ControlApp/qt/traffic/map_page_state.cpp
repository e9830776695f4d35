/*
 * Turns traffic places and hosts into the lists a QML map page shows. Data comes from the atlas
 * through follow(), or as fixed lists through setData(), goes into the page model, and rebuild()
 * copies the model into rows and signals the change. The model exists only after
 * componentComplete() has found the context, so what arrives earlier is held: fixed lists in the
 * pending fields, visibility in shown_.
 */
#include "traffic/map_page_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/traffic/map_page.hpp>

#include <QQmlEngine>

namespace sarn::app {
namespace {


const char* dotName(MacMapPage::HostDot d) {
  switch (d) {
    case MacMapPage::HostDot::deepCrimson: return "deepCrimson";
    case MacMapPage::HostDot::orange: return "orange";
    case MacMapPage::HostDot::green: return "green";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // still warn when a new one lacks a case.
  return "green";
}

}  // namespace

MapPageState::MapPageState(QObject* parent) : QObject(parent) {}

// Gives back the atlas start this page may still hold; without one the call changes nothing but
// the flag.
MapPageState::~MapPageState() { setShown(false); }

void MapPageState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  AppContext* ctx = context_;
  model_ = std::make_unique<MacMapPage>(ctx->texts(),
                                        [ctx](const std::string& app) { return ctx->firewall().appIdentity(app).name; });
  // Fixed lists given before completion win: atlas_ stays null, so later setShown() calls only
  // record the flag and never start the loop.
  if (pendingPlaces_) {
    model_->setData(std::move(*pendingPlaces_), std::move(pendingHosts_), pendingUpdatedAt_);
    rebuild();
    return;
  }
  atlas_ = &ctx->trafficAtlas();
  atlasChanged_ = atlas_->changed().connect([this] { follow(); });
  follow();
  // An earlier setShown(true) could only store the flag, as atlas_ was null; replaying it makes
  // the start that was due.
  setShown(shown_);
}

void MapPageState::follow() {
  if (!atlas_ || !model_) return;
  model_->setData(atlas_->places(), atlas_->hosts(), atlas_->updatedAt());
  rebuild();
}

void MapPageState::setShown(bool shown) {
  shown_ = shown;
  // started_ pairs each start with one stop: calls of true, true, false give one start and one
  // stop.
  if (!atlas_ || shown == started_) return;
  started_ = shown;
  if (shown) {
    atlas_->start();
  } else {
    atlas_->stop();
  }
}

void MapPageState::setData(std::vector<MacTrafficAtlas::Place> places, std::vector<MacTrafficAtlas::Host> hosts,
                           std::optional<platform::Date> updatedAt) {
  if (!model_) {
    pendingPlaces_ = std::move(places);
    pendingHosts_ = std::move(hosts);
    pendingUpdatedAt_ = updatedAt;
    return;
  }
  // The stop has to come before atlas_ is cleared, because setShown() returns early on a null
  // atlas and the start would stay unmatched.
  setShown(false);
  atlasChanged_ = {};
  atlas_ = nullptr;
  model_->setData(std::move(places), std::move(hosts), updatedAt);
  rebuild();
}

QString MapPageState::selected() const { return model_ && model_->selected() ? q(*model_->selected()) : QString(); }

void MapPageState::setSelected(const QString& id) {
  if (!model_ || id == selected()) return;
  model_->select(id.isEmpty() ? std::nullopt : std::optional<std::string>(id.toStdString()));
  rebuild();
  Q_EMIT selectedChanged();
}

QString MapPageState::destinationsHeader() const {
  return model_ ? q(model_->destinationsHeader().value_or("")) : QString();
}

QString MapPageState::emptyText() const { return model_ ? q(model_->emptyText().value_or("")) : QString(); }

QString MapPageState::legendTime() const { return model_ ? q(model_->legendTime().value_or("")) : QString(); }

QString MapPageState::text(const QString& english) const {
  // The English text is passed both as the lookup key and as the English wording.
  const std::string e = english.toStdString();
  return context_ ? q(context_->texts().localized(e, e)) : english;
}

QString MapPageState::missingMapText() const {
  // Keyed by the text the other platform shows in the same place.
  constexpr const char* kKey = "The map needs macOS 14 or newer.";
  constexpr const char* kEnglish = "The world map is missing from this installation.";
  return context_ ? q(context_->texts().localized(kKey, kEnglish)) : QString::fromUtf8(kEnglish);
}

// Needs model_, which each caller has made or tested beforehand. Both lists are refilled before
// changed() goes out, so a handler reads places and destinations of the same state.
void MapPageState::rebuild() {
  places_.clear();
  destinations_.clear();
  for (const auto& p : model_->places()) {
    places_.push_back(QVariantMap{
        {"id", q(p.id)},
        {"name", q(p.name)},
        {"title", q(model_->countryTitle(p))},
        {"summary", q(model_->countrySummary(p))},
        {"bytes", q(MacMapPage::bytesText(p.bytes))},
        {"lat", p.lat},
        {"lon", p.lon},
        {"diameter", model_->bubbleDiameter(p)},
        {"deep", MacMapPage::bubbleColour(p) == MacMapPage::BubbleColour::deepCrimson},
        {"opacity", model_->bubbleOpacity(p)},
    });
  }
  for (const auto& h : model_->destinationRows()) {
    destinations_.push_back(QVariantMap{
        {"host", q(h.host)},
        {"detail", q(model_->hostDetail(h))},
        {"bytes", q(MacMapPage::bytesText(h.bytes))},
        {"dot", QString::fromLatin1(dotName(MacMapPage::hostDot(h)))},
    });
  }
  Q_EMIT changed();
}

}  // namespace sarn::app
