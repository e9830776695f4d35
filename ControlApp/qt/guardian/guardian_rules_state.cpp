/*
 * Runs the rules page: it builds a RulesPageModel from the engine's context and publishes its
 * state as properties and rows. Nothing is built until componentComplete() finds the context, so a
 * binding or mask set earlier is stored and applied then. Edits go to the model; when it reports a
 * change, the simple properties are signalled at once and the rows follow in a queued call. A new
 * binding after completion replaces the whole model.
 */
#include "guardian/guardian_rules_state.hpp"

#include "app_context.hpp"
#include "guardian/section_rows.hpp"

#include <sarnvpn/connection/config_policy.hpp>

#include <SarnVPNKit/guardian/message.hpp>

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
using section_rows::appendSection;
using section_rows::q;
using section_rows::row;

GuardianRulesState::GuardianRulesState(QObject* parent) : QObject(parent) {}
GuardianRulesState::~GuardianRulesState() = default;

void GuardianRulesState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  build();
}

void GuardianRulesState::setBinding(std::shared_ptr<GuardianBinding> binding) {
  binding_ = std::move(binding);
  // The binding is passed to the model's constructor, so taking a new one means building again.
  // Before completion it is just kept.
  if (context_) build();
}

void GuardianRulesState::build() {
  if (!context_) return;
  AppContext* ctx = context_;
  // Passed as a function, so the store is fetched from the settings at each use and not fixed at
  // build time.
  const StoreProvider store = [ctx] { return ctx->settings().store(); };
  auto policy = std::make_shared<ConfigPolicy>(store, ConfigPolicy::installedFallbackFile());
  RulesPageServices services{
      .store = store,
      .notify = ctx->notifyCenter(),
      .source = ctx->guardianSource(),
      .categories = [policy] { return policy->current().protectionCategories; },
      .texts = &ctx->texts(),
      .formats = nullptr,
      .switchChanged = [ctx] { ctx->guardianSwitchChanged().notify(); },
      .geoInfo = {},
      .now = {}};
  // Dropped before the assignment below destroys the model it listens to.
  modelChanged_.reset();
  model_ = std::make_unique<RulesPageModel>(std::move(services), binding_ ? binding_ : GuardianBinding::constantAbsent());
  // Gives a new model the last mask set through setOffMask(); -1 means none was set. It comes
  // before the subscription, so it does not set off the handler.
  if (pendingMask_ >= 0) model_->setOffMask(pendingMask_);
  modelChanged_ = model_->changed().connect([this] {
    Q_EMIT changed();
    Q_EMIT fieldChanged();
    scheduleRows();
  });
  rows_ = makeRows();
  Q_EMIT changed();
  Q_EMIT fieldChanged();
  Q_EMIT rowsChanged();
}

void GuardianRulesState::scheduleRows() {
  if (rowsScheduled_) return;
  rowsScheduled_ = true;
  QMetaObject::invokeMethod(this, [this] {
    rowsScheduled_ = false;
    auto next = makeRows();
    // makeRows() does not read the deny field's text, so typing there gives equal rows and the
    // field's delegate survives.
    if (next == rows_) return;
    rows_ = std::move(next);
    Q_EMIT rowsChanged();
  }, Qt::QueuedConnection);
}

// Hides the -1 marker: with no model and no mask set, max(-1, 0) reports 0.
int GuardianRulesState::offMask() const { return model_ ? int(model_->offMask()) : std::max(pendingMask_, 0); }

void GuardianRulesState::setOffMask(int mask) {
  // Stored even when a model exists, so that a rebuild through setBinding() can apply it again.
  pendingMask_ = mask & RulesPageModel::kMaskBits;
  if (model_) model_->setOffMask(mask);
  else Q_EMIT changed();
}

// Counts as on until a model exists to say otherwise.
bool GuardianRulesState::protectionOn() const { return !model_ || model_->protectionOn(); }

QString GuardianRulesState::protectionTitle() const {
  if (!context_) return {};
  // A name from the brand is shown as it is; only the fallback word is translated.
  if (auto name = context_->brand().protectionName()) return q(*name);
  return text("Protection");
}

bool GuardianRulesState::snapshotBound() const { return model_ && model_->snapshotBound(); }

QString GuardianRulesState::geoLine() const { return model_ ? q(model_->geoLine()) : QString(); }

QVariantList GuardianRulesState::makeRows() const {
  QVariantList out;
  if (!model_) return out;
  auto protection = row("protection", protectionTitle());
  protection["on"] = model_->protectionOn();
  protection["caption"] = text("Refuse known malware, phishing and hijacked hosts.");
  appendSection(out, {protection});
  QStringList footer;
  // Shown only while no snapshot is bound, so the footer has two lines then and one otherwise.
  if (!model_->snapshotBound()) footer << text("Changes apply the next time you connect.");
  footer << geoLine();
  auto foot = row("footer");
  foot["lines"] = footer;
  out.push_back(foot);

  // With no categories the header goes too, so no empty heading is left.
  if (const auto categories = model_->categories(); !categories.empty()) {
    out.push_back(row("header", text("Categories")));
    QVariantList section;
    for (const auto& c : categories) {
      auto r = row("category", q(c.title));
      r["key"] = q(c.key);
      r["on"] = c.on;
      section.push_back(r);
    }
    appendSection(out, section);
  }

  const auto lists = model_->ruleLists();
  const auto hostRows = [](const std::vector<std::string>& hosts) {
    QVariantList section;
    for (const auto& h : hosts) {
      auto r = row("host", q(h));
      r["host"] = q(h);
      section.push_back(r);
    }
    return section;
  };
  out.push_back(row("header", text("Always allow")));
  QVariantList allow;
  // Fills the section while no host is allowed. The block list needs no such note, as its add row
  // is always there.
  if (lists.allow.empty()) allow.push_back(row("note", text("Sites you allow from the timeline appear here.")));
  allow.append(hostRows(lists.allow));
  appendSection(out, allow);

  out.push_back(row("header", text("Always block")));
  QVariantList deny = hostRows(lists.deny);
  deny.push_back(row("add", text("Add")));
  appendSection(out, deny);
  return out;
}

QString GuardianRulesState::newDeny() const { return model_ ? q(model_->newDeny()) : QString(); }

void GuardianRulesState::setNewDeny(const QString& text) {
  if (model_) model_->setNewDeny(text.toStdString());
}

bool GuardianRulesState::canAdd() const { return model_ && model_->canAdd(); }

QString GuardianRulesState::text(const QString& english) const {
  // Labels stay in English until the context is known.
  if (!context_) return english;
  const std::string e = english.toStdString();
  return q(context_->texts().localized(e, e));
}

void GuardianRulesState::setProtection(bool on) {
  if (model_) model_->setProtection(on);
}

void GuardianRulesState::setCategory(const QString& key, bool on) {
  if (model_) model_->setCategory(key.toStdString(), on);
}

void GuardianRulesState::addDenied() {
  if (model_) model_->addDenied();
}

void GuardianRulesState::remove(const QString& host) {
  // Only the host is passed, not which list it is on: rows of both lists have the same form, and
  // the rule is cleared by host.
  if (model_) model_->applyRule(kit::GuardianMessage::clear, host.toStdString());
}

}  // namespace sarn::app
