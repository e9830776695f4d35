/*
 * Presents the region choice to QML by wrapping a RegionCardModel that is built once the QML
 * object is complete. The model reads and writes the choice through a binding onto the settings,
 * takes its regions from the home policy and reports a pick through a callback that becomes the
 * picked signal. While there is no model, which includes an engine without a context, getters
 * return empty or default values and the actions do nothing.
 */
#include "home/region_card_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/home/region_card_model.hpp>

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
RegionCardState::RegionCardState(QObject* parent) : QObject(parent) {}
RegionCardState::~RegionCardState() = default;

void RegionCardState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  Settings& settings = context_->settings();
  // Both functions hold the settings by reference, so the settings must outlive the model. A
  // missing key reads as kAuto.
  TextBinding binding{
      [&settings] { return settings.string(kSettingKey).value_or(std::string(RegionCardModel::kAuto)); },
      [&settings](const std::string& id) { settings.setString(kSettingKey, id); },
  };
  model_ = std::make_unique<RegionCardModel>(std::move(binding), [this](const std::string& id) { Q_EMIT picked(q(id)); },
                                             context_->texts());
  model_->setRegions(context_->homePolicy().serverRegionList());
  // A choice made elsewhere, or a new configuration, shows at once.
  connect(&settings, &Settings::changed, this, &RegionCardState::reloadRegions);
  // Bindings evaluated before this point got the defaults for a missing model; this makes QML read
  // the real values.
  Q_EMIT changed();
}

// Does not look at which setting changed, so it runs for unrelated ones too.
void RegionCardState::reloadRegions() {
  if (!model_) return;
  model_->setRegions(context_->homePolicy().serverRegionList());
  Q_EMIT changed();
}

QString RegionCardState::selectedRegion() const { return model_ ? q(model_->selectedRegion()) : QString(); }
QString RegionCardState::caption() const { return model_ ? q(model_->caption()) : QString(); }
QString RegionCardState::label() const { return model_ ? q(model_->currentLabel()) : QString(); }
QString RegionCardState::subtitle() const { return model_ ? q(model_->subtitle()) : QString(); }
QString RegionCardState::accessibilityLabel() const { return model_ ? q(model_->accessibilityLabel()) : QString(); }
QString RegionCardState::accessibilityHint() const { return model_ ? q(model_->accessibilityHint()) : QString(); }
qreal RegionCardState::popoverHeight() const { return model_ ? model_->popoverHeight() : RegionCardModel::kRowHeight + 16; }

QString RegionCardState::emptyListNote() const {
  const auto note = model_ ? model_->emptyListNote() : std::nullopt;
  return note ? q(*note) : QString();
}

qreal RegionCardState::popoverWidth() const { return RegionCardModel::kPopoverWidth; }
qreal RegionCardState::rowHeight() const { return RegionCardModel::kRowHeight; }
bool RegionCardState::showSheet() const { return model_ && model_->showSheet(); }

QVariantList RegionCardState::rows() const {
  QVariantList out;
  if (!model_) return out;
  for (const auto& row : model_->rows())
    out.push_back(QVariantMap{{"id", q(row.id)}, {"title", q(row.title)}, {"subtitle", q(row.subtitle)}, {"checked", row.checked}});
  return out;
}

void RegionCardState::setShowSheet(bool open) {
  // Setting the value it already has emits nothing, so a two-way binding in QML cannot go round in
  // circles.
  if (!model_ || open == model_->showSheet()) return;
  if (open) model_->open();
  else model_->dismiss();
  Q_EMIT showSheetChanged();
}

void RegionCardState::pick(const QString& id) {
  if (!model_) return;
  // Read before the pick, because the model may close the sheet during it; read afterwards, it
  // could already be false and QML would not hear of the closing.
  const bool wasOpen = model_->showSheet();
  model_->pick(id.toStdString());
  if (wasOpen) Q_EMIT showSheetChanged();
  Q_EMIT changed();
}

}  // namespace sarn::app
