// The home card's feed for QML: made by the card from its engine's AppContext, over the context's
// Guardian source, refusal log and texts. While `active`, it polls, waits 5 seconds on the main
// queue and polls again; it stops when `active` goes false or the card goes away.
#pragma once

#include <sarnvpn/guardian/guardian_feed_model.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace sarn::app {

class AppContext;

class GuardianFeedState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  // The first three notices: [{kind: "blocked"|"flagged"|"unusual", kindText, host, detail, line: "<kind> · <detail>", time}].
  Q_PROPERTY(QVariantList notices READ notices NOTIFY noticesChanged)
  Q_PROPERTY(int count READ count NOTIFY noticesChanged)
  // A poll runs or the next one is scheduled.
  Q_PROPERTY(bool polling READ polling NOTIFY pollingChanged)

 public:
  static constexpr std::chrono::seconds kInterval{5};
  static constexpr int kShown = 3;

  explicit GuardianFeedState(QObject* parent = nullptr);
  ~GuardianFeedState() override;

  void classBegin() override {}
  void componentComplete() override;

  bool active() const { return active_; }
  void setActive(bool on);
  QVariantList notices() const { return notices_; }
  int count() const { return count_; }
  bool polling() const { return inFlight_ || timer_.has_value(); }
  GuardianFeedModel* model() const { return model_.get(); }

 Q_SIGNALS:
  void activeChanged();
  void noticesChanged();
  void pollingChanged();

 private:
  void poll();
  void stop();
  void refreshRows();

  AppContext* context_ = nullptr;
  std::unique_ptr<GuardianFeedModel> model_;
  std::shared_ptr<GuardianTrafficSource> source_;
  Signal::Subscription modelChanged_;
  bool active_ = false;
  bool inFlight_ = false;
  std::optional<MainQueue::TimerId> timer_;
  QVariantList notices_;
  int count_ = 0;
};

}  // namespace sarn::app
