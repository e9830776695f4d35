/*
 * Gives QML two page objects, one listing countries and regions with their chips and one editing a
 * custom list, each a thin layer over a model. A model is made when profilesState is assigned, and
 * only if that object already has its shared model; without one, getters return empty values and
 * edits are dropped. Edits go straight to the model, and its change signal brings the result back.
 * The places page then rebuilds its chips and rows in a queued call, while the custom list page
 * signals at once and leaves QML to read the model through the getters.
 */
#include "guardian/guardian_places_state.hpp"

#include "app_context.hpp"
#include "guardian/guardian_profiles_state.hpp"
#include "guardian/section_rows.hpp"

#include <sarnvpn/guardian/guardian_labels.hpp>
#include <sarnvpn/guardian/rules_page_model.hpp>

#include <SarnVPNKit/guardian/geo_store.hpp>
#include <SarnVPNKit/locale_formats.hpp>

#include <QQmlEngine>

namespace sarn::app {
using section_rows::appendSection;
using section_rows::q;
using section_rows::row;

namespace {

QString localized(const GuardianProfilesState* profiles, const QString& english) {
  return profiles ? profiles->text(english) : english;
}

// The flag of a country's code; the white flag where there is none (never for regions).
QString flagOf(const kit::GuardianProfile& p) {
  // Without a flag the string is empty: chips pass it on like that, and build() puts the white
  // flag on country rows.
  const auto flag = guardianFlagEmoji(p.countryCode());
  return flag ? q(*flag) : QString();
}

}  // namespace

// ---- countries and regions ----

GuardianPlacesState::GuardianPlacesState(QObject* parent) : QObject(parent) {}
GuardianPlacesState::~GuardianPlacesState() = default;

QObject* GuardianPlacesState::profilesState() const { return profiles_.data(); }

void GuardianPlacesState::setProfilesState(QObject* state) {
  // An object of another type casts to null and is handled like no object: the old model goes and
  // the lists become empty.
  profiles_ = qobject_cast<GuardianProfilesState*>(state);
  // The subscription belongs to the signal of the model destroyed next, so it is dropped first.
  modelChanged_.reset();
  model_.reset();
  if (profiles_ && profiles_->sharedModel()) {
    const GuardianProfilesState* profiles = profiles_.data();
    const kit::Localizer* texts = &profiles_->sharedModel()->texts();
    // The formats are asked for at each call instead of being captured, so a later setFormats() on
    // the profiles page shows the next time the line is made.
    model_ = std::make_unique<GuardianPlacesModel>(profiles_->sharedModel(), [profiles, texts] {
      return RulesPageModel::geoLine(kit::GuardianGeoStore::info(), *texts, profiles->formats());
    });
    modelChanged_ = model_->changed().connect([this] { scheduleRows(); });
  }
  // Built directly, not queued, so the rows are ready when the setter returns.
  build();
}

QString GuardianPlacesState::query() const { return model_ ? q(model_->query()) : QString(); }

void GuardianPlacesState::setQuery(const QString& query) {
  if (model_) model_->setQuery(query.toStdString());
}

QString GuardianPlacesState::text(const QString& english) const { return localized(profiles_, english); }

void GuardianPlacesState::toggleCountry(const QString& id) {
  if (model_) model_->toggleCountry(id.toStdString());
}

void GuardianPlacesState::setRegion(const QString& id, bool on) {
  if (model_) model_->setRegion(id.toStdString(), on);
}

void GuardianPlacesState::removeChip(const QString& id) {
  if (model_) model_->removeChip(id.toStdString());
}

// Once per burst of changes, after the event that caused them.
void GuardianPlacesState::scheduleRows() {
  // If one event causes three notifications, the first posts the call and the other two return
  // here, so build() runs once.
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(this, [this] {
    // Cleared before building, so a change that arrives during build() can schedule another pass.
    scheduled_ = false;
    build();
  }, Qt::QueuedConnection);
}

void GuardianPlacesState::build() {
  // Both lists are made in locals so they can be compared with the published ones at the end.
  QVariantList chips;
  QVariantList rows;
  if (model_) {
    for (const auto& p : model_->chips())
      chips.push_back(QVariantMap{{"id", q(p.id)}, {"text", q(model_->displayName(p))}, {"flag", flagOf(p)}});

    if (model_->showsRegions()) {
      rows.push_back(row("header", text("Regions")));
      QVariantList section;
      for (const auto& p : model_->regions()) {
        auto r = row("region", q(p.name));
        r["id"] = q(p.id);
        r["on"] = model_->isOn(p.id);
        r["busy"] = model_->isBusy(p.id);
        r["detail"] = q(guardianRangesText(p.entries, model_->profiles().texts(), profiles_->formats()));
        section.push_back(r);
      }
      appendSection(rows, section);
    }
    // Unlike the regions, this header stays when the query filters out every country.
    rows.push_back(row("header", text("Countries")));
    QVariantList section;
    for (const auto& p : model_->filteredCountries()) {
      auto r = row("country", q(model_->displayName(p)));
      r["id"] = q(p.id);
      r["on"] = model_->isOn(p.id);
      r["busy"] = model_->isBusy(p.id);
      const auto flag = flagOf(p);
      r["flag"] = flag.isEmpty() ? QStringLiteral("\U0001F3F3\uFE0F") : flag;
      section.push_back(r);
    }
    appendSection(rows, section);
    QStringList lines{text("Country blocks catch addresses after their first check."), q(model_->geoLine())};
    if (const auto m = model_->message()) lines << text(q(*m));
    auto footer = row("footer");
    footer["lines"] = lines;
    // The message is appended last, so its index is the last one: with a message there are three
    // lines and this is 2, without one it is -1.
    footer["messageLine"] = model_->message() ? lines.size() - 1 : -1;
    rows.push_back(footer);
  }
  // Equal lists are not published again, so QML keeps its delegates. This needs each field shown
  // on the page to be in the chips or rows.
  if (chips == chips_ && rows == rows_) return;
  chips_ = std::move(chips);
  rows_ = std::move(rows);
  Q_EMIT changed();
}

// ---- custom list ----

GuardianCustomListState::GuardianCustomListState(QObject* parent) : QObject(parent) {}
GuardianCustomListState::~GuardianCustomListState() = default;

QObject* GuardianCustomListState::profilesState() const { return profiles_.data(); }

void GuardianCustomListState::setProfilesState(QObject* state) {
  profiles_ = qobject_cast<GuardianProfilesState*>(state);
  modelChanged_.reset();
  model_.reset();
  AppContext* ctx = AppContext::of(qmlEngine(this));
  if (profiles_ && profiles_->sharedModel()) {
    // Held weakly by the save callback, so this page does not keep the shared model alive and a
    // save after it has gone skips the notice.
    std::weak_ptr<GuardianProfilesModel> shared = profiles_->sharedModel();
    model_ = std::make_unique<GuardianCustomListModel>(CustomListServices{
        .queue = ctx ? ctx->blocking() : BlockingQueue{},
        .main = ctx ? &ctx->queue() : nullptr,
        .texts = &profiles_->sharedModel()->texts(),
        .formats = &profiles_->formats(),
        .onSaved =
            [shared] {
              if (auto m = shared.lock()) m->customListAdded();
            },
        .importLimit = std::chrono::seconds(15)});
    modelChanged_ = model_->changed().connect([this] {
      Q_EMIT changed();
      // Tells an import from typing. Typed text is already in lastText_ and matches; imported text
      // differs, so it is recorded and announced once to the editor.
      if (model_->text() != lastText_) {
        lastText_ = model_->text();
        Q_EMIT textChanged();
      }
    });
  }
  // Sent even when no model was made, so bindings drop the values of the previous one.
  Q_EMIT changed();
}

QString GuardianCustomListState::name() const { return model_ ? q(model_->name()) : QString(); }
void GuardianCustomListState::setName(const QString& name) {
  if (model_) model_->setName(name.toStdString());
}
QString GuardianCustomListState::url() const { return model_ ? q(model_->url()) : QString(); }
void GuardianCustomListState::setUrl(const QString& url) {
  if (model_) model_->setUrl(url.toStdString());
}
QString GuardianCustomListState::text() const { return model_ ? q(model_->text()) : QString(); }
void GuardianCustomListState::setText(const QString& text) {
  if (!model_) return;
  auto t = text.toStdString();
  if (t == model_->text()) return;  // the editor echoing an import
  lastText_ = t;  // the editor has it already
  // lastText_ has to be set before this call: the model may notify from inside it, and the handler
  // would then take the typing for an import.
  model_->setText(std::move(t));
}
QString GuardianCustomListState::countLine() const { return model_ ? q(model_->countLine()) : QString(); }
QString GuardianCustomListState::label(const QString& english) const { return localized(profiles_, english); }

void GuardianCustomListState::importFromLink() {
  if (model_) model_->importFromLink();
}

// Without a model this is false, so the page stays open.
bool GuardianCustomListState::save() { return model_ && model_->save(); }

}  // namespace sarn::app
