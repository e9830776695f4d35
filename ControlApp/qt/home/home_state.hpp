// HomeState: the home page's model for QML, made by the page from its engine's AppContext. It
// follows the tunnel controller, the Guardian centre, the firewall and the settings, and tells
// QML only what changed: the phase (stateKey), the status words, the session panel, the card.
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace sarn::app {

// Known only by name here, since the header holds them through pointers; a file that includes it
// needs none of their definitions.
class AppContext;
class HomeModel;
struct RingsHome;

// Each property is either CONSTANT or tied to a change signal, and a QML binding calls the getter
// again only on that signal. New state therefore has to be stored before its signal is emitted,
// and a change without the signal leaves the old value on screen.
class HomeState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
  Q_PROPERTY(QString stateKey READ stateKey NOTIFY stateKeyChanged)
  Q_PROPERTY(QString phase READ phase NOTIFY stateKeyChanged)
  Q_PROPERTY(QString icon READ icon NOTIFY stateKeyChanged)
  Q_PROPERTY(QString iconRole READ iconRole NOTIFY stateKeyChanged)
  Q_PROPERTY(QString title READ title NOTIFY stateKeyChanged)
  Q_PROPERTY(QString titleRole READ titleRole NOTIFY stateKeyChanged)
  Q_PROPERTY(QString caption READ caption NOTIFY statusChanged)
  Q_PROPERTY(bool captionIsRates READ captionIsRates NOTIFY statusChanged)
  Q_PROPERTY(QString captionAccessibility READ captionAccessibility NOTIFY statusChanged)
  Q_PROPERTY(bool hasProtectionRow READ hasProtectionRow NOTIFY statusChanged)
  Q_PROPERTY(QString protectionRow READ protectionRow NOTIFY statusChanged)
  Q_PROPERTY(bool tryAgain READ tryAgain NOTIFY stateKeyChanged)
  Q_PROPERTY(qreal lowerTopInset READ lowerTopInset NOTIFY readyChanged)
  Q_PROPERTY(bool showOffers READ showOffers NOTIFY readyChanged)
  Q_PROPERTY(QVariantList offers READ offers NOTIFY readyChanged)
  Q_PROPERTY(QString tryAgainTitle READ tryAgainTitle NOTIFY readyChanged)
  Q_PROPERTY(QString protectionHint READ protectionHint NOTIFY readyChanged)
  Q_PROPERTY(QString offersTitle READ offersTitle NOTIFY readyChanged)
  Q_PROPERTY(QString offersNote READ offersNote NOTIFY readyChanged)
  Q_PROPERTY(bool hasProtectionCard READ hasProtectionCard NOTIFY readyChanged)
  Q_PROPERTY(bool cardConnected READ cardConnected NOTIFY cardChanged)
  Q_PROPERTY(qint64 cardBlockedToday READ cardBlockedToday NOTIFY cardChanged)
  Q_PROPERTY(bool showsSessionPanel READ showsSessionPanel NOTIFY stateKeyChanged)
  Q_PROPERTY(QString sessionTitle READ sessionTitle NOTIFY readyChanged)
  Q_PROPERTY(QAbstractItemModel* sessionRows READ sessionRows CONSTANT)
  Q_PROPERTY(bool hasClock READ hasClock NOTIFY sessionChanged)
  Q_PROPERTY(qreal maxWidth READ maxWidth CONSTANT)
  Q_PROPERTY(qreal panelWidth READ panelWidth CONSTANT)
  Q_PROPERTY(qreal layoutSpring READ layoutSpring CONSTANT)
  Q_PROPERTY(qreal layoutDamping READ layoutDamping CONSTANT)

 public:
  explicit HomeState(QObject* parent = nullptr);
  // Defined out of line because unique_ptr needs the full types of HomeModel, RingsHome and
  // Subscriptions to delete them, and this header only declares them.
  ~HomeState() override;

  // The pointer itself is the flag, so rings_ has to be set before readyChanged is emitted;
  // otherwise QML would read false again and keep it.
  bool ready() const { return rings_ != nullptr; }
  QString stateKey() const;
  QString phase() const;
  QString icon() const;
  QString iconRole() const;
  QString title() const;
  QString titleRole() const;
  QString caption() const;
  bool captionIsRates() const;
  QString captionAccessibility() const;
  bool hasProtectionRow() const;
  QString protectionRow() const;
  bool tryAgain() const;
  qreal lowerTopInset() const;
  bool showOffers() const;
  // Announced by readyChanged alone, so a bound view does not follow offers that change after that
  // signal.
  QVariantList offers() const;
  QString tryAgainTitle() const;
  QString protectionHint() const;
  QString offersTitle() const;
  QString offersNote() const;
  bool hasProtectionCard() const;
  bool cardConnected() const;
  qint64 cardBlockedToday() const;
  bool showsSessionPanel() const;
  QString sessionTitle() const;
  // CONSTANT requires the same pointer for the object's whole life; changes to the rows reach the
  // view through the item model's own signals.
  QAbstractItemModel* sessionRows() const;
  bool hasClock() const { return hasClock_; }
  qreal maxWidth() const;
  qreal panelWidth() const;
  // The layout spring (response 0.4 s, damping 0.85) as Qt Quick's SpringAnimation takes it.
  qreal layoutSpring() const;
  qreal layoutDamping() const;

  // The connected time now, for the panel's one 1 Hz timer.
  Q_INVOKABLE QString clockText() const;
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void regionPicked(const QString& id);
  Q_INVOKABLE void openData();
  Q_INVOKABLE void openNumber();
  Q_INVOKABLE void openProtection();
  Q_INVOKABLE void seeAllProtection();

  void classBegin() override {}
  // Called by the QML engine once the component is built; an object made directly in C++ gets no
  // such call by itself.
  void componentComplete() override;

 Q_SIGNALS:
  // The brand's and the texts' values are known (once, when the page is made).
  void readyChanged();
  // Also covers the phase, icon, title, both roles, tryAgain and showsSessionPanel, so it is due
  // when one of these changes.
  void stateKeyChanged();
  // Covers the caption and its two companions, and the protection row with its flag.
  void statusChanged();
  void sessionChanged();
  void cardChanged();

 private:
  void refresh();

  struct Subscriptions;
  AppContext* context_ = nullptr;
  std::unique_ptr<HomeModel> model_;
  std::unique_ptr<RingsHome> rings_;
  // Declared after model_ and rings_, so it is destroyed before them: members go in reverse order.
  std::unique_ptr<Subscriptions> subs_;
  class Rows;
  // Has no default value, unlike the members around it, so the constructor must set it before
  // anything reads it.
  Rows* rows_;
  bool hasClock_ = false;
  // -1 differs from every real count, zero included.
  qint64 cardCount_ = -1;
  bool cardConnected_ = false;
};

}  // namespace sarn::app
