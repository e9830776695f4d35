/*
 * Puts the app's web services within reach of QML, turning strings and optionals into Qt types at
 * the border. WebLinks receives its context when constructed, while the other objects look it up
 * in componentComplete and then run ready(). Until then their getters give empty or false values
 * and their actions do nothing. Changes in the router and the hand-off controller come back
 * through subscriptions that emit the Qt signals.
 */
#include "web/web_states.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
// QML calls this factory when the singleton is first used, so the AppContext must be attached to
// the engine before that. The assertion checks this only in builds with assertions on. The engine
// owns the returned object.
WebLinks* WebLinks::create(QQmlEngine* qml, QJSEngine*) {
  AppContext* context = AppContext::of(qml);
  Q_ASSERT_X(context, "WebLinks", "the engine has no AppContext attached");
  return new WebLinks(*context);
}

WebLinks::WebLinks(AppContext& context, QObject* parent) : QObject(parent), context_(context) {
  sub_ = context_.webLinks()->changed().connect([this] { Q_EMIT esimDestinationChanged(); });
}

QStringList WebLinks::allowedHosts() const {
  QStringList out;
  for (const auto& h : context_.webLinks()->allowedHosts()) out << q(h);
  return out;
}

QString WebLinks::siteHost() const { return q(context_.webLinks()->siteHost().value_or("")); }
QString WebLinks::privacyURL() const { return q(context_.webLinks()->privacyURL().value_or("")); }
QString WebLinks::esimDestination() const { return q(context_.webLinks()->esimDestination().value_or("")); }

// An empty string becomes no value, the reverse of the getter. Nothing is emitted here: QML learns
// of the change when the router's changed() fires.
void WebLinks::setEsimDestination(const QString& destination) {
  context_.webLinks()->setEsimDestination(destination.isEmpty() ? std::nullopt
                                                                : std::optional(destination.toStdString()));
}

bool WebLinks::isAllowed(const QString& url) const { return context_.webLinks()->isAllowed(url.toStdString()); }

QString WebLinks::text(const QString& english) const {
  const std::string e = english.toStdString();
  return q(context_.texts().localized(e, e));
}

// ------------------------------------------------------------------------------------------------

void WebStateBase::componentComplete() {
  // QML calls this after the initial property values are set. ready() runs only with a context, so
  // overrides may use context_ without a check.
  context_ = AppContext::of(qmlEngine(this));
  if (context_) ready();
}

QString WebSheetState::url() const { return sheet_ ? q(sheet_->url()) : QString(); }

void WebSheetState::setUrl(const QString& url) {
  if (sheet_) return;  // a sheet is made for one address
  sheet_.emplace(url.toStdString());
  Q_EMIT urlChanged();
}

QString WebSheetState::host() const { return sheet_ ? q(sheet_->host()) : QString(); }

// The loaded() test makes repeated calls harmless. A call that comes before the url or the context
// is dropped, not remembered.
void WebSheetState::appeared() {
  if (!context_ || !sheet_ || sheet_->loaded()) return;
  sheet_->appeared(context_->urlOpener());
  Q_EMIT loadedChanged();
}

void WebSheetState::openInBrowser() {
  if (context_ && sheet_) sheet_->openInBrowser(context_->urlOpener());
}

// ------------------------------------------------------------------------------------------------

void HandOffState::ready() {
  // The lambda holds its own share of the ClientID, so the object lives as long as the lambda
  // does. The queue and opener are passed as plain pointers, so the context must outlive the
  // controller.
  std::shared_ptr<ClientID> clientID(context_->clientIDShared());
  controller_ = std::make_unique<HandOffController>(HandOffController::Dependencies{
      .router = context_->webLinks(),
      .clientID = [clientID] { return clientID->current(); },
      .cashier = context_->cashier(),
      .worker = context_->blocking(),
      .main = &context_->queue(),
      .opener = &context_->urlOpener(),
  });
  sub_ = controller_->changed().connect([this] { Q_EMIT changed(); });
  // Emitted by hand because the controller's mere existence can change available(), before it has
  // reported anything itself.
  Q_EMIT changed();
}

void HandOffState::handOff() {
  if (controller_) controller_->handOff();
}

// ------------------------------------------------------------------------------------------------

void TermsState::ready() {
  // Built once per object; later changes to the brand name or the texts do not rebuild it.
  terms_ = TermsText::make(context_->brand().displayName(), context_->texts());
  Q_EMIT readyChanged();
}

QString TermsState::title() const { return terms_ ? q(terms_->title) : QString(); }
QString TermsState::done() const { return terms_ ? q(terms_->done) : QString(); }
QString TermsState::effectiveDate() const { return terms_ ? q(terms_->effectiveDate) : QString(); }
QString TermsState::footnote() const { return terms_ ? q(terms_->footnote) : QString(); }

QVariantList TermsState::sections() const {
  QVariantList out;
  if (!terms_) return out;
  for (const auto& s : terms_->sections) out.push_back(QVariantMap{{"heading", q(s.heading)}, {"body", q(s.body)}});
  return out;
}

}  // namespace sarn::app
