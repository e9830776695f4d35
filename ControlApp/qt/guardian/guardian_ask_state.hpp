// The Ask sheet's conversation for QML: made by the sheet from its engine's AppContext, over the
// context's first-party-filtered Guardian source, refusal log, texts and settings. Lives as long
// as the sheet: closing and reopening the sheet starts an empty conversation.
#pragma once

#include <sarnvpn/guardian/guardian_ask_model.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace sarn::app {

class AppContext;

class GuardianAskState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // "Ask <display name>", "Done", the free-text field's label.
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY readyChanged)
  // Oldest first: [{id, question, title, sentences: [text], lines: [{host, text, tone}]}]; tone is
  // a named system colour ("red", "orange", "purple", "blue").
  Q_PROPERTY(QVariantList answers READ answers NOTIFY answersChanged)
  Q_PROPERTY(int count READ count NOTIFY answersChanged)
  // The chips in question order, [{question, title}]; the overview's only once an answer exists.
  Q_PROPERTY(QVariantList chips READ chips NOTIFY answersChanged)
  // The scoring settings' ask-server switch, read when the sheet is made.
  Q_PROPERTY(bool freeTextShown READ freeTextShown NOTIFY readyChanged)
  // Asks started and not yet answered.
  Q_PROPERTY(int asking READ asking NOTIFY askingChanged)

 public:
  explicit GuardianAskState(QObject* parent = nullptr);
  ~GuardianAskState() override;

  void classBegin() override {}
  void componentComplete() override;

  QVariantMap texts() const { return texts_; }
  QVariantList answers() const { return answers_; }
  int count() const { return static_cast<int>(answers_.size()); }
  QVariantList chips() const;
  bool freeTextShown() const { return freeTextShown_; }
  int asking() const { return asking_; }
  GuardianAskModel* model() const { return model_.get(); }

  // Asks a question by its raw value; an unknown one is ignored.
  Q_INVOKABLE void ask(const QString& question);
  // The sheet appeared: the overview when nothing was asked yet.
  Q_INVOKABLE void appear();
  // The notice a destination line opens, {kind: "flagged", host, detail: the line's text, at: now},
  // with "score": the score the last gathering cached for the host as the cache writes it (JSON
  // text; empty when none).
  Q_INVOKABLE QVariantMap notice(const QString& host, const QString& text) const;

 Q_SIGNALS:
  // Once, when the state has read its context.
  void readyChanged();
  void answersChanged();
  void askingChanged();

 private:
  void append();

  AppContext* context_ = nullptr;
  std::unique_ptr<GuardianAskModel> model_;
  Signal::Subscription answered_;
  QVariantMap texts_;
  QVariantList answers_;
  bool freeTextShown_ = false;
  int asking_ = 0;
};

}  // namespace sarn::app
