// The profile pages for QML: made by GuardianProfilesView from its engine's AppContext the first
// time the page shows, over the context's Guardian source, blocking queue and main queue. The
// pages it opens share it, so a switch flipped on one shows on all of them.
#pragma once

#include <sarnvpn/guardian/guardian_profiles.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace sarn::kit {
class LocaleFormats;
}

namespace sarn::app {

class AppContext;

class GuardianProfilesState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // [{kind: "header"|"footer"|"places"|"toggle"|"link", text, lines, summary, id, on, busy,
  //   message, custom, index, target, symbol, position: "only"|"first"|"middle"|"last"}]
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  // The extra ad lists page's rows, of the same form.
  Q_PROPERTY(QVariantList adRows READ adRows NOTIFY rowsChanged)

 public:
  explicit GuardianProfilesState(QObject* parent = nullptr);
  ~GuardianProfilesState() override;

  void classBegin() override {}
  void componentComplete() override;

  // Tests hand in a model of their own before the page completes.
  void setModel(std::shared_ptr<GuardianProfilesModel> model);
  GuardianProfilesModel* model() const { return model_.get(); }
  // For the pages it opens, which share the model.
  const std::shared_ptr<GuardianProfilesModel>& sharedModel() const { return model_; }
  const kit::LocaleFormats& formats() const;
  void setFormats(const kit::LocaleFormats* formats) { formats_ = formats; }

  QVariantList rows() const { return rows_; }
  QVariantList adRows() const { return adRows_; }

  Q_INVOKABLE QString text(const QString& english) const;
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void setEnabled(const QString& id, bool on);
  // Positions into the custom lists.
  Q_INVOKABLE void deleteCustom(const QVariantList& positions);

 Q_SIGNALS:
  void rowsChanged();

 private:
  void attach();
  void scheduleRows();
  QVariantMap toggle(const kit::GuardianProfile& profile) const;
  QVariantList makeRows() const;
  QVariantList makeAdRows() const;

  AppContext* context_ = nullptr;
  const kit::LocaleFormats* formats_ = nullptr;
  std::shared_ptr<GuardianProfilesModel> model_;
  Signal::Subscription modelChanged_;
  QVariantList rows_;
  QVariantList adRows_;
  bool rowsScheduled_ = false;
  bool refreshPending_ = false;
};

}  // namespace sarn::app
