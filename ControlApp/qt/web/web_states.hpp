// The web links, web sheets, sign-in hand-off and terms for QML. WebLinks is the engine's view of
// the one web-link router; WebSheetState, HandOffState and TermsState are made by their views.
#pragma once

#include <sarnvpn/web/hand_off_controller.hpp>
#include <sarnvpn/web/terms_text.hpp>
#include <sarnvpn/web/web_sheet_model.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace sarn::app {

class AppContext;

// The CONSTANT properties are not watched by bindings, so only esimDestination can refresh in a
// running view.
class WebLinks final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QStringList allowedHosts READ allowedHosts CONSTANT)
  Q_PROPERTY(QString siteHost READ siteHost CONSTANT)
  Q_PROPERTY(QString privacyURL READ privacyURL CONSTANT)  // empty: no page
  Q_PROPERTY(QString esimDestination READ esimDestination WRITE setEsimDestination NOTIFY esimDestinationChanged)

 public:
  static WebLinks* create(QQmlEngine* qml, QJSEngine* js);
  explicit WebLinks(AppContext& context, QObject* parent = nullptr);

  QStringList allowedHosts() const;
  QString siteHost() const;
  QString privacyURL() const;
  QString esimDestination() const;
  void setEsimDestination(const QString& destination);  // empty: none
  Q_INVOKABLE bool isAllowed(const QString& url) const;
  Q_INVOKABLE QString text(const QString& english) const;

 Q_SIGNALS:
  void esimDestinationChanged();

 private:
  // Held by reference and not owned, so the context must outlive this object.
  AppContext& context_;
  Signal::Subscription sub_;
};

// Splits setup into two phases: QML creates the object and assigns its properties, then
// componentComplete finds the context and calls ready(). Subclasses do their setup in ready(),
// since replacing componentComplete would leave context_ null.
class WebStateBase : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ANONYMOUS
 public:
  using QObject::QObject;
  // Pure virtual in QQmlParserStatus, so it needs a body even though there is nothing to do before
  // the properties arrive.
  void classBegin() override {}
  void componentComplete() override;

 protected:
  virtual void ready() {}
  // Not owned. Null until componentComplete, and afterwards too if the engine has no context, so
  // code that runs outside ready() must test it.
  AppContext* context_ = nullptr;
};

// Needs no ready(): the address alone makes the model, and the context is used only when the sheet
// appears or the browser is opened.
class WebSheetState : public WebStateBase {
  Q_OBJECT
  QML_ELEMENT
  // Set once, when the sheet is made; later values are ignored.
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(QString host READ host NOTIFY urlChanged)
  Q_PROPERTY(bool accepted READ accepted NOTIFY urlChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)

 public:
  using WebStateBase::WebStateBase;
  QString url() const;
  void setUrl(const QString& url);
  QString host() const;
  // Also false while no url is set, so false alone does not mean that the address was refused.
  bool accepted() const { return sheet_ && sheet_->accepted(); }
  bool loaded() const { return sheet_ && sheet_->loaded(); }

  // The sheet is on screen.
  Q_INVOKABLE void appeared();
  Q_INVOKABLE void openInBrowser();

 Q_SIGNALS:
  void urlChanged();
  void loadedChanged();

 private:
  std::optional<WebSheetModel> sheet_;
};

// Keeps no state of its own: both properties are read live from the controller, which is why one
// signal serves them.
class HandOffState : public WebStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool available READ available NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  using WebStateBase::WebStateBase;
  bool available() const { return controller_ && controller_->available(); }
  bool busy() const { return controller_ && controller_->busy(); }
  Q_INVOKABLE void handOff();

 Q_SIGNALS:
  void changed();

 protected:
  void ready() override;

 private:
  std::unique_ptr<HandOffController> controller_;
  // Declared after controller_ so that it is destroyed first, ending the subscription before the
  // controller it listens to goes away.
  Signal::Subscription sub_;
};

// All the texts arrive in one step in ready(), so one signal covers them and a view does not see a
// half-filled set.
class TermsState : public WebStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title NOTIFY readyChanged)
  Q_PROPERTY(QString done READ done NOTIFY readyChanged)
  Q_PROPERTY(QString effectiveDate READ effectiveDate NOTIFY readyChanged)
  Q_PROPERTY(QVariantList sections READ sections NOTIFY readyChanged)  // [{heading, body}]
  Q_PROPERTY(QString footnote READ footnote NOTIFY readyChanged)

 public:
  using WebStateBase::WebStateBase;
  QString title() const;
  QString done() const;
  QString effectiveDate() const;
  QVariantList sections() const;
  QString footnote() const;

 Q_SIGNALS:
  void readyChanged();

 protected:
  void ready() override;

 private:
  std::optional<TermsText> terms_;
};

}  // namespace sarn::app
