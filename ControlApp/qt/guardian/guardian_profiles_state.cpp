/*
 * Turns the shared profiles model into two row lists for QML, one for the main page and one for
 * the extra ad lists. The model comes from setModel() or is made at completion, and attach() then
 * subscribes to it and publishes the first rows. Switches and deletions go to the model, and its
 * notifications lead to one queued rebuild that is published only if a row differs. Other pages
 * take the same model through sharedModel(), so it has to exist before they are given this object.
 */
#include "guardian/guardian_profiles_state.hpp"

#include "app_context.hpp"
#include "guardian/section_rows.hpp"

#include <SarnVPNKit/locale_formats.hpp>

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
using section_rows::appendSection;
using section_rows::q;
using section_rows::row;

GuardianProfilesState::GuardianProfilesState(QObject* parent) : QObject(parent) {}
GuardianProfilesState::~GuardianProfilesState() = default;

void GuardianProfilesState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  // A model handed in earlier is kept. With neither a model nor a context, the page stays empty.
  if (!model_ && context_) {
    AppContext* ctx = context_;
    model_ = std::make_shared<GuardianProfilesModel>(
        nullptr, GuardianProfileServices{
                     .tunnel = ctx->guardianSource(), .queue = ctx->blocking(), .main = &ctx->queue(), .texts = &ctx->texts()});
  }
  attach();
}

void GuardianProfilesState::setModel(std::shared_ptr<GuardianProfilesModel> model) {
  model_ = std::move(model);
  // Before completion this is the first of two attach() calls, as componentComplete() attaches the
  // same model again.
  attach();
}

void GuardianProfilesState::attach() {
  if (model_ && refreshPending_) {
    // Cleared first, so a later attach() does not repeat the refresh.
    refreshPending_ = false;
    // Runs before the subscription is made: whatever it changes at once is read by makeRows()
    // below and needs no queued pass.
    model_->refresh();
  }
  modelChanged_.reset();
  if (model_) modelChanged_ = model_->changed().connect([this] { scheduleRows(); });
  rows_ = makeRows();
  adRows_ = makeAdRows();
  Q_EMIT rowsChanged();
}

// The model notifies once per field; the rows are built once per burst, after the event that
// changed them (a switch's own handler must not see its delegate replaced under it).
void GuardianProfilesState::scheduleRows() {
  if (rowsScheduled_) return;
  rowsScheduled_ = true;
  QMetaObject::invokeMethod(this, [this] {
    rowsScheduled_ = false;
    auto rows = makeRows();
    auto ads = makeAdRows();
    // One signal serves both lists, so a change in either republishes the two together.
    if (rows == rows_ && ads == adRows_) return;
    rows_ = std::move(rows);
    adRows_ = std::move(ads);
    Q_EMIT rowsChanged();
  }, Qt::QueuedConnection);
}

QString GuardianProfilesState::text(const QString& english) const {
  const auto key = english.toStdString();
  // Before the model exists the shared localizer is used, so the page can already show its labels.
  const auto& texts = model_ ? model_->texts() : kit::Localizer::shared();
  return q(texts.localized(key, key));
}

void GuardianProfilesState::refresh() {
  // The page may show before this object is complete: the refresh waits for the model.
  if (!model_) refreshPending_ = true;
  else model_->refresh();
}

void GuardianProfilesState::setEnabled(const QString& id, bool on) {
  if (model_) model_->setEnabled(id.toStdString(), on);
}

void GuardianProfilesState::deleteCustom(const QVariantList& positions) {
  if (!model_) return;
  std::vector<std::size_t> at;
  // Only whole positions from zero up are kept: [0, "x", -1, 2] gives 0 and 2. The ok flag is
  // needed because "x" converts to 0, which would otherwise pass as the first list.
  for (const auto& p : positions)
    if (bool ok = false; p.toLongLong(&ok) >= 0 && ok) at.push_back(static_cast<std::size_t>(p.toLongLong()));
  // Handed over in one call, because they all count from the list as shown; removing one at a time
  // would shift those behind it.
  model_->deleteCustom(std::move(at));
}

const kit::LocaleFormats& GuardianProfilesState::formats() const {
  return formats_ ? *formats_ : kit::LocaleFormats::shared();
}

// Reads the model without a check, so callers must have one; makeRows() and makeAdRows() return
// early when there is none.
QVariantMap GuardianProfilesState::toggle(const kit::GuardianProfile& profile) const {
  auto r = row("toggle", q(guardianProfileRowText(profile, model_->texts(), formats())));
  r["id"] = q(profile.id);
  r["on"] = model_->enabled().contains(profile.id);
  r["busy"] = model_->busy().contains(profile.id);
  const auto& message = model_->message();
  // The model holds one message at a time, so it shows only on the row whose id it names; other
  // rows get an empty string.
  r["message"] = message && message->id == profile.id ? text(q(message->text)) : QString();
  return r;
}

QVariantList GuardianProfilesState::makeRows() const {
  QVariantList out;
  if (!model_) return out;
  const auto footer = [&](QStringList lines) {
    auto f = row("footer");
    f["lines"] = lines;
    out.push_back(f);
  };

  QStringList names;
  for (const auto& p : model_->selectedPlaces()) names << q(model_->displayName(p));
  auto places = row("places", text("Countries & regions"));
  places["summary"] = names.isEmpty() ? text("None selected") : names.join(", ");
  appendSection(out, {places});
  footer({text("Country blocks catch addresses after their first check.")});

  // Without an ads profile the switch, the link and the footer are all left out.
  if (const auto ads = model_->adsProfile()) {
    QVariantList section{toggle(*ads)};
    if (!model_->adLists().empty()) {
      auto link = row("link", text("More ad lists"));
      link["target"] = "moreAds";
      section.push_back(link);
    }
    appendSection(out, section);
    footer({text("Blocks ads and trackers using the same lists as the Brave browser."),
            text("Some sites may break. Trust a site to fix it.")});
  }

  out.push_back(row("header", text("Lists")));
  QVariantList lists;
  for (const auto& p : model_->lists()) lists.push_back(toggle(p));
  appendSection(out, lists);

  out.push_back(row("header", text("Your lists")));
  QVariantList mine;
  int index = 0;
  for (const auto& p : model_->custom()) {
    auto r = toggle(p);
    r["custom"] = true;
    // Counts custom lists alone, from 0: two lists get 0 and 1, the positions deleteCustom()
    // takes. The link added after them has no index.
    r["index"] = index++;
    mine.push_back(r);
  }
  auto add = row("link", text("Custom list"));
  add["target"] = "customList";
  add["symbol"] = "plus.circle";
  mine.push_back(add);
  appendSection(out, mine);
  return out;
}

QVariantList GuardianProfilesState::makeAdRows() const {
  QVariantList out;
  if (!model_) return out;
  QVariantList section;
  // These lists are kept off the main page, which shows just a link to them when there are some.
  for (const auto& p : model_->adLists()) section.push_back(toggle(p));
  appendSection(out, section);
  auto f = row("footer");
  f["lines"] = QStringList{text("Some sites may break. Trust a site to fix it.")};
  out.push_back(f);
  return out;
}

}  // namespace sarn::app
