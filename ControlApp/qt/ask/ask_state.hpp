// The Ask conversation for QML: made by the view from its engine's AppContext, over the context's
// on-device model, traffic atlas, Guardian source, firewall and settings. Lives as long as the
// view: closing the sheet discards the conversation. Model changes reach the list at most once per
// frame, each as the one row that changed.
#pragma once

#include "ask/ask_exchange_list.hpp"

#include <sarnvpn/ask/ask_model.hpp>
#include <sarnvpn/ask/ask_view.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <set>

namespace sarn::app {

class AppContext;

class AskState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // title, done, header, progress, placeholder, send, apply, applied, notApplicable.
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY readyChanged)
  Q_PROPERTY(QObject* exchanges READ exchanges CONSTANT)
  // The visible presets in order, [{preset, question}].
  Q_PROPERTY(QVariantList presets READ presets NOTIFY presetsChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)

 public:
  explicit AskState(QObject* parent = nullptr);
  ~AskState() override;

  void classBegin() override {}
  void componentComplete() override;

  QVariantMap texts() const { return texts_; }
  QObject* exchanges() { return &list_; }
  AskExchangeList& list() { return list_; }
  QVariantList presets() const;
  bool busy() const { return model_ && model_->busy(); }
  QString text() const;
  void setText(const QString& text);
  bool canSend() const { return view_ && view_->canSend(); }
  MacAskModel* model() const { return model_.get(); }
  MacAskView* view() const { return view_.get(); }

  // The view was shown: prewarm, scores, and the overview on a new conversation.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void send();
  // A preset by its position in `MacAskPreset`.
  Q_INVOKABLE void askPreset(int preset);
  // Applies the suggestion `id` of the exchange at `row`; pressed again before it is written, nothing.
  Q_INVOKABLE void apply(int row, int id);
  // The flagged notice a line opens, {kind, host, detail, at, score (the cached score as JSON text,
  // empty when none)}; null for a line without a host.
  Q_INVOKABLE QVariant notice(const QString& host, const QString& text);

 Q_SIGNALS:
  void readyChanged();
  void presetsChanged();
  void busyChanged();
  void textChanged();
  void canSendChanged();

 private:
  void modelChanged();
  void flush();
  AskExchangeRow row(const MacAskExchange& e) const;

  AppContext* context_ = nullptr;
  QVariantMap texts_;
  AskExchangeList list_;
  std::unique_ptr<MacAskModel> model_;
  std::unique_ptr<MacAskView> view_;
  Signal::Subscription changed_;
  // Coalesces a burst of model changes into one update per frame.
  QTimer frame_;
  // Rows where Apply was pressed: compared on every flush, as their rules are written later.
  std::set<std::size_t> applyRows_;
  bool wasBusy_ = false;
  bool couldSend_ = false;
  std::size_t presetCount_ = 0;
};

}  // namespace sarn::app
