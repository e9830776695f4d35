/*
 * Serves QML a live view of the application context: the getters read navigation, tunnel, brand
 * and texts on demand, and no value is cached in the model. Menu titles and menu actions go
 * through the Commands member, while sidebar and window actions reach navigation or the window
 * hooks directly. Changes flow the other way, from the context's signals through two subscriptions
 * to the NOTIFY signals that make bindings read again.
 */
#include "shell/shell_model.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
ShellModel* ShellModel::create(QQmlEngine* qml, QJSEngine*) {
  AppContext* context = AppContext::of(qml);
  // The context has to be attached to the engine before QML first uses the singleton.
  Q_ASSERT_X(context, "Shell", "the engine has no AppContext attached");
  // No parent is given because the QML engine takes ownership of a singleton returned from
  // create().
  return new ShellModel(*context);
}

ShellModel::ShellModel(AppContext& context, QObject* parent)
    : QObject(parent),
      context_(context),
      commands_(context.tunnel(), context.navigation(),
                [&context](std::string_view id) {
                  // The hook is tested when a command runs, not when the model is built, so it may
                  // be installed later.
                  if (id == kMainWindowID && context.windowHooks().openMain) context.windowHooks().openMain();
                },
                context.brand(), context.texts()) {
  navigationSub_ = context_.navigation().changed().connect([this] { Q_EMIT navigationChanged(); });
  tunnelSub_ = context_.tunnel().changed().connect([this] { Q_EMIT tunnelChanged(); });
}

QString ShellModel::displayName() const { return q(context_.brand().displayName()); }

// Each row's "page" holds the raw value that choosePage, selectPage and titleOf parse back with
// pageFromRaw.
QVariantList ShellModel::pages() const {
  QVariantList out;
  for (const auto& item : commands_.pageItems()) {
    QVariantMap row;
    row.insert("page", q(rawValue(item.page)));
    row.insert("title", q(item.title));
    row.insert("shortcut", q(item.shortcut));
    out.push_back(row);
  }
  return out;
}

QString ShellModel::page() const { return q(rawValue(context_.navigation().page())); }

QString ShellModel::currentPageTitle() const {
  return q(pageTitle(context_.navigation().page(), context_.brand(), context_.texts()));
}

QString ShellModel::stateKind() const { return q(VpnState::name(context_.tunnel().state().kind)); }

QString ShellModel::connectionMenuTitle() const { return q(commands_.connectionMenuTitle()); }
QString ShellModel::connectionItemTitle() const { return q(commands_.connectionItemTitle()); }
QString ShellModel::connectShortcut() const { return q(kConnectShortcut); }
QString ShellModel::viewMenuTitle() const { return q(commands_.viewMenuTitle()); }
QString ShellModel::settingsItemTitle() const { return q(context_.texts().localized("Settings…", "Settings…")); }
QString ShellModel::settingsWindowTitle() const { return q(context_.texts().localized("Settings", "Settings")); }
QString ShellModel::quitItemTitle() const { return q(context_.texts().localized("Quit", "Quit")); }
QString ShellModel::quitShortcut() const { return q(kQuitShortcut); }
QString ShellModel::openItemTitle() const {
  return q(context_.texts().localized("Open %@", "Open %@", {context_.brand().displayName()}));
}

// A string that pageFromRaw does not recognise is dropped without effect, here and in selectPage.
void ShellModel::choosePage(const QString& page) {
  if (auto p = pageFromRaw(page.toStdString())) commands_.choosePage(*p);
}

void ShellModel::selectPage(const QString& page) {
  if (auto p = pageFromRaw(page.toStdString())) context_.navigation().setPage(*p);
}

// An unknown page gives a null string, not an error.
QString ShellModel::titleOf(const QString& page) const {
  const auto p = pageFromRaw(page.toStdString());
  return p ? q(pageTitle(*p, context_.brand(), context_.texts())) : QString();
}

void ShellModel::toggleConnection() { commands_.connectionAction(); }

void ShellModel::openMain() { context_.navigation().openMain(); }

void ShellModel::openSettings() {
  if (context_.windowHooks().openSettings) context_.windowHooks().openSettings();
}

void ShellModel::quit() {
  if (context_.windowHooks().quit) context_.windowHooks().quit();
}

void ShellModel::mainWindowAppeared() {
  // The context is captured by reference, so it must outlive the callback if the delegate keeps
  // it.
  context_.delegate().mainWindowAppeared([&context = context_](std::string_view id) {
    if (id == kMainWindowID && context.windowHooks().openMain) context.windowHooks().openMain();
  });
}

}  // namespace sarn::app
