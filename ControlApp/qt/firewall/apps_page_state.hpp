// AppsPageState: the Apps page's model for QML, made per engine from its AppContext, over the
// firewall controller and the tunnel controller. It recomputes once per batch of controller
// changes (a flows reload publishes several values), and an app's destinations only when the
// flows, the rules or the selection changed.
#pragma once

#include <sarnvpn/firewall/ask_groups.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <string>

namespace sarn::app {

class AppContext;
class AppsPageModel;

class AppsPageState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
  Q_PROPERTY(QVariantMap sections READ sections NOTIFY changed)
  Q_PROPERTY(QVariantMap filterCard READ filterCard NOTIFY changed)
  Q_PROPERTY(QVariantMap proxyCard READ proxyCard NOTIFY changed)
  Q_PROPERTY(QVariantMap health READ health NOTIFY changed)
  Q_PROPERTY(QVariantMap strip READ strip NOTIFY changed)
  Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY changed)
  Q_PROPERTY(QVariantList apps READ apps NOTIFY changed)
  Q_PROPERTY(bool emptyOverlay READ emptyOverlay NOTIFY changed)
  Q_PROPERTY(QString footer READ footer NOTIFY changed)
  Q_PROPERTY(QString selected READ selected WRITE setSelected NOTIFY changed)
  Q_PROPERTY(QVariantMap detail READ detail NOTIFY changed)
  Q_PROPERTY(qreal tableWidth READ tableWidth WRITE setTableWidth NOTIFY changed)
  Q_PROPERTY(QString layout READ layout NOTIFY changed)
  Q_PROPERTY(QVariantList columns READ columns NOTIFY changed)
  Q_PROPERTY(QVariantList destinations READ destinations NOTIFY changed)
  Q_PROPERTY(int refreshes READ refreshes NOTIFY changed)
  Q_PROPERTY(QVariantMap toolbar READ toolbar NOTIFY changed)
  Q_PROPERTY(QVariantMap question READ question NOTIFY changed)
  Q_PROPERTY(bool showAsk READ showAsk WRITE setShowAsk NOTIFY changed)

 public:
  explicit AppsPageState(QObject* parent = nullptr);
  ~AppsPageState() override;

  QVariantMap texts() const { return texts_; }
  QVariantMap sections() const { return sections_; }
  QVariantMap filterCard() const { return filterCard_; }
  QVariantMap proxyCard() const { return proxyCard_; }
  QVariantMap health() const { return health_; }
  QVariantMap strip() const { return strip_; }
  QString filter() const { return filter_; }
  void setFilter(const QString& filter);
  QVariantList apps() const { return apps_; }
  bool emptyOverlay() const { return emptyOverlay_; }
  QString footer() const { return footer_; }
  QString selected() const { return selected_; }
  void setSelected(const QString& id);
  QVariantMap detail() const { return detail_; }
  qreal tableWidth() const { return tableWidth_; }
  void setTableWidth(qreal width);
  QString layout() const { return layout_; }
  QVariantList columns() const { return columns_; }
  QVariantList destinations() const { return destinations_; }
  // How often the page was recomputed: once per batch of changes.
  int refreshes() const { return refreshes_; }
  QVariantMap toolbar() const { return toolbar_; }
  // The question bar: present, app, name, icon, reach, host, rest, detail, waiting, allow, block.
  QVariantMap question() const { return question_; }
  bool showAsk() const { return showAsk_; }
  void setShowAsk(bool on);

  // 0: the filter, 1: the proxy.
  Q_INVOKABLE void turnOn(int service);
  Q_INVOKABLE void checkAgain(int service);
  Q_INVOKABLE void askForApproval(int service);
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void setRoute(int index);
  Q_INVOKABLE void setPolicy(int index);
  // 0: no rule, 1: allow, 2: block.
  Q_INVOKABLE void setHostRule(const QString& host, int index);
  Q_INVOKABLE void forget();
  // "learn" or "enforce".
  Q_INVOKABLE void setMode(const QString& mode);
  Q_INVOKABLE void setProtectMode(bool on);
  // The question bar's menus: an item of "Allow" (block false) or "Block", on the shown app's questions.
  Q_INVOKABLE void answer(bool block, int index);

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void changed();

 private:
  AppsPageModel model() const;
  void schedule();
  void refresh();
  void refreshDestinations(const AppsPageModel& m);
  void refreshQuestions(const AppsPageModel& m);

  AppContext* context_ = nullptr;
  Signal::Subscription firewallSub_, tunnelSub_;
  bool scheduled_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  QVariantMap toolbar_, question_;
  std::optional<AskGroup> barGroup_;  // the questions the bar shows, which its menus answer
  bool showAsk_ = false;
  QVariantMap texts_, sections_, filterCard_, proxyCard_, health_, strip_, detail_;
  QString filter_, footer_, selected_, layout_;
  QVariantList apps_, columns_, destinations_;
  bool emptyOverlay_ = true;
  qreal tableWidth_ = 600;
  int refreshes_ = 0;
  // What the destinations were computed from.
  const void* destinationsFlows_ = nullptr;
  std::size_t destinationsFlowCount_ = 0;
  std::optional<firewall::FWRules> destinationsRules_;
  QString destinationsApp_;
  QString destinationsLayout_;
};

}  // namespace sarn::app
