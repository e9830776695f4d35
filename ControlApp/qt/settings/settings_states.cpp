/*
 * Connects the settings window's views to the core's SettingsModel and to the app's services. The
 * shared base looks up the engine's context when a QML object is complete, builds the model and
 * calls ready(), where a state subscribes to its sources or tells QML to read again. Stored
 * choices such as the theme go through the model, while the firewall, the login item and the
 * notifier are asked directly. Changes come back as signals that are passed on to QML.
 */
#include "settings/settings_states.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
namespace {

QVariantList options(const std::vector<SettingsModel::Option>& list) {
  QVariantList out;
  for (const auto& o : list) out.push_back(QVariantMap{{"value", q(o.value)}, {"title", q(o.title)}});
  return out;
}
}  // namespace

void SettingsStateBase::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  Settings& settings = context_->settings();
  // The store is handed over as a function, so the model can ask the settings for it when needed.
  // The function holds the settings by reference, so they must outlive the model.
  model_ = std::make_unique<SettingsModel>([&settings] { return settings.store(); }, context_->brand(), context_->texts());
  // Reached only with both context_ and model_ set, so overrides use them without a check.
  ready();
}

// There is no separate key: the English text itself is looked up, so rewording it in QML also
// changes the lookup. Before the context is known it comes back unchanged.
QString SettingsStateBase::text(const QString& english) const {
  if (!context_) return english;
  const std::string e = english.toStdString();
  return q(context_->texts().localized(e, e));
}

// ------------------------------------------------------------------------------------------------

QVariantList SettingsWindowState::tabs() const {
  QVariantList out;
  if (!model_) return out;
  for (const auto& t : model_->tabs())
    out.push_back(QVariantMap{{"id", q(t.id)}, {"title", q(t.title)}, {"symbol", q(t.symbol)}});
  return out;
}

int SettingsWindowState::categoriesOffMask() const { return model_ ? int(model_->categoriesOffMask()) : 0; }

// ------------------------------------------------------------------------------------------------

void GeneralSettingsState::ready() {
  // No change signal of the login item is followed here, so its state is read once now and again
  // after each setLaunchAtLogin.
  launchAtLogin_ = context_->loginItem().enabled();
  connect(&context_->settings(), &Settings::changed, this, &GeneralSettingsState::storedChanged);
  firewallSub_ = context_->firewall().changed().connect([this] { Q_EMIT firewallChanged(); });
  notifierSub_ = context_->askNotifier().changed().connect([this] { Q_EMIT notificationChanged(); });
  // The bindings may have been evaluated with defaults before the context was there, so every
  // group of properties is announced once.
  Q_EMIT storedChanged();
  Q_EMIT textsChanged();
  Q_EMIT firewallChanged();
  Q_EMIT loginChanged();
  Q_EMIT notificationChanged();
}

QString GeneralSettingsState::theme() const { return model_ ? q(model_->theme()) : QStringLiteral("system"); }

void GeneralSettingsState::setTheme(const QString& theme) {
  // A value equal to the current one is neither stored nor announced, which keeps a bound control
  // from triggering itself.
  if (!model_ || theme == this->theme()) return;
  model_->setTheme(theme.toStdString());
  Q_EMIT storedChanged();
}

bool GeneralSettingsState::connectOnLaunch() const { return model_ && model_->connectOnLaunch(); }

void GeneralSettingsState::setConnectOnLaunch(bool on) {
  if (!model_ || on == connectOnLaunch()) return;
  model_->setConnectOnLaunch(on);
  Q_EMIT storedChanged();
}

// The mode crosses to QML as its raw string, and setRouteMode turns that string back into the
// enum. Without a model it reads as the raw value of all.
QString GeneralSettingsState::routeMode() const {
  return q(SettingsModel::rawValue(model_ ? model_->routeMode() : SettingsModel::RouteMode::all));
}

void GeneralSettingsState::setRouteMode(const QString& mode) {
  if (!model_ || mode == routeMode()) return;
  model_->setRouteMode(SettingsModel::routeMode(mode.toStdString()));
  Q_EMIT storedChanged();
}

QVariantList GeneralSettingsState::themeOptions() const { return model_ ? options(model_->themeOptions()) : QVariantList(); }
QVariantList GeneralSettingsState::routeOptions() const { return model_ ? options(model_->routeOptions()) : QVariantList(); }

QVariantList GeneralSettingsState::keyboardRows() const {
  QVariantList out;
  if (!model_) return out;
  for (const auto& r : model_->keyboardRows()) out.push_back(QVariantMap{{"label", q(r.label)}, {"value", q(r.value)}});
  return out;
}

QString GeneralSettingsState::connectOnLaunchLabel() const { return model_ ? q(model_->connectOnLaunchLabel()) : QString(); }
QString GeneralSettingsState::routingCaption() const { return model_ ? q(model_->routingCaption()) : QString(); }
// The optional label doubles as the flag: without a label there is no protection part to show.
bool GeneralSettingsState::hasProtection() const { return model_ && model_->protectOnlyLabel().has_value(); }
QString GeneralSettingsState::protectOnlyLabel() const {
  return model_ ? q(model_->protectOnlyLabel().value_or("")) : QString();
}
QString GeneralSettingsState::protectOnlyCaption() const {
  return model_ ? q(model_->protectOnlyCaption().value_or("")) : QString();
}

bool GeneralSettingsState::protectOnly() const { return context_ && context_->firewall().protectOnly(); }

void GeneralSettingsState::setProtectOnly(bool on) {
  if (!context_) return;
  context_->firewall().setProtectOnly(on);
  // Makes QML read protectOnly() again, so the toggle shows what the firewall holds and not merely
  // what was asked for.
  Q_EMIT firewallChanged();
}

void GeneralSettingsState::setLaunchAtLogin(bool on) {
  if (!context_) return;
  const std::string error = context_->loginItem().setEnabled(on);
  loginError_ = q(error);
  // Read back instead of copied from the argument. If switching on fails and enabled() still
  // reports false, the toggle returns to off while loginError_ carries the message.
  launchAtLogin_ = context_->loginItem().enabled();
  Q_EMIT loginChanged();
}

// Worked out afresh on each call, so the status, the action and its title follow the notifier's
// current authorization. Without a context it is a default row.
SettingsModel::NotificationRow GeneralSettingsState::row() const {
  if (!context_) return {};
  return SettingsModel::notificationRow(context_->askNotifier().authorization(), context_->texts());
}

QString GeneralSettingsState::notificationStatus() const { return q(row().status); }

QString GeneralSettingsState::notificationAction() const {
  switch (row().action) {
    case SettingsModel::NotificationRow::Action::requestAuthorization: return QStringLiteral("request");
    case SettingsModel::NotificationRow::Action::openSystemSettings: return QStringLiteral("openSettings");
    case SettingsModel::NotificationRow::Action::none: break;
  }
  // Reached for none, and also for a value outside the enum.
  return QStringLiteral("none");
}

QString GeneralSettingsState::notificationActionTitle() const { return q(row().actionTitle); }

void GeneralSettingsState::runNotificationAction() {
  if (!context_) return;
  // Decides from the state at the click, not from what the button showed. If the button was drawn
  // for a request and the action has become none since, nothing happens.
  switch (row().action) {
    case SettingsModel::NotificationRow::Action::requestAuthorization: context_->askNotifier().requestAuthorization(); break;
    case SettingsModel::NotificationRow::Action::openSystemSettings: context_->desktopSettings().openNotificationSettings(); break;
    case SettingsModel::NotificationRow::Action::none: break;
  }
}

void GeneralSettingsState::appeared() {
  // Emits nothing itself; notifierSub_ passes on any change the notifier then reports.
  if (context_) context_->askNotifier().refreshAuthorization();
}

// ------------------------------------------------------------------------------------------------

void DiagnosticsState::ready() {
  // A local copy, so the function below captures the context and not this object.
  AppContext* context = context_;
  log_ = std::make_unique<LogViewerModel>([context] { return context->brand().groupContainerURL(); }, context_->clipboard());
  // The cached text changes only here, so the placeholder stays until the log model reports a
  // change. logSub_ is declared after log_ and is therefore destroyed first.
  logSub_ = log_->changed().connect([this] {
    displayText_ = q(log_->displayText());
    Q_EMIT logChanged();
  });
}

void DiagnosticsState::loadLog() {
  if (log_) log_->loadLog();
}

void DiagnosticsState::copyLog() {
  if (log_) log_->copyLog();
}

}  // namespace sarn::app
