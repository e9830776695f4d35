// The rules page for QML: made by GuardianRulesView from its engine's AppContext, over the
// context's settings store, Guardian source and notification center. The page binds a constant
// absent snapshot unless its host hands it a binding of its own.
#pragma once

#include <sarnvpn/guardian/rules_page_model.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace sarn::app {

class AppContext;

class GuardianRulesState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(int offMask READ offMask WRITE setOffMask NOTIFY changed)
  Q_PROPERTY(bool protectionOn READ protectionOn NOTIFY changed)
  Q_PROPERTY(QString protectionTitle READ protectionTitle NOTIFY changed)
  Q_PROPERTY(bool snapshotBound READ snapshotBound NOTIFY changed)
  Q_PROPERTY(QString geoLine READ geoLine NOTIFY changed)
  // [{kind: "header"|"protection"|"footer"|"category"|"note"|"host"|"add", text, key, on, host,
  //   position: "only"|"first"|"middle"|"last"}], top to bottom
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  Q_PROPERTY(QString newDeny READ newDeny WRITE setNewDeny NOTIFY fieldChanged)
  Q_PROPERTY(bool canAdd READ canAdd NOTIFY fieldChanged)

 public:
  explicit GuardianRulesState(QObject* parent = nullptr);
  ~GuardianRulesState() override;

  void classBegin() override {}
  void componentComplete() override;

  // A host with a snapshot of its own binds it here (before or after the page is complete).
  void setBinding(std::shared_ptr<GuardianBinding> binding);
  RulesPageModel* model() const { return model_.get(); }

  int offMask() const;
  void setOffMask(int mask);
  bool protectionOn() const;
  QString protectionTitle() const;
  bool snapshotBound() const;
  QString geoLine() const;
  QVariantList rows() const { return rows_; }
  QString newDeny() const;
  void setNewDeny(const QString& text);
  bool canAdd() const;

  Q_INVOKABLE QString text(const QString& english) const;
  Q_INVOKABLE void setProtection(bool on);
  Q_INVOKABLE void setCategory(const QString& key, bool on);
  Q_INVOKABLE void addDenied();
  Q_INVOKABLE void remove(const QString& host);

 Q_SIGNALS:
  void changed();
  void rowsChanged();
  void fieldChanged();

 private:
  void build();
  // The rows again, after the event that changed them: a row's own handler (a remove button, the
  // add field) must not see its delegate destroyed under it. Unchanged rows are not republished,
  // so typing in the field keeps it.
  void scheduleRows();
  QVariantList makeRows() const;

  AppContext* context_ = nullptr;
  std::shared_ptr<GuardianBinding> binding_;
  std::unique_ptr<RulesPageModel> model_;
  Signal::Subscription modelChanged_;
  int pendingMask_ = -1;
  QVariantList rows_;
  bool rowsScheduled_ = false;
};

}  // namespace sarn::app
