// The Ask sheet's choice for QML: made by the sheet from its engine's AppContext, it asks the
// context's on-device model once, as the sheet is built, whether it can answer.
#pragma once

#include <sarnvpn/ask/ask_sheet.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace sarn::app {

class AskSheetState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // Set by the sheet before it is complete; later changes do not choose again.
  Q_PROPERTY(bool forceFallback MEMBER forceFallback_ NOTIFY chosen)
  // The conversation with the on-device model, else the standard answer under `note`.
  Q_PROPERTY(bool showsView READ showsView NOTIFY chosen)
  Q_PROPERTY(QString note READ note NOTIFY chosen)

 public:
  explicit AskSheetState(QObject* parent = nullptr) : QObject(parent) {}

  void classBegin() override {}
  void componentComplete() override;

  bool showsView() const { return choice_.content == MacAskContent::view; }
  QString note() const { return QString::fromStdString(choice_.note); }

 Q_SIGNALS:
  void chosen();

 private:
  bool forceFallback_ = false;
  MacAskChoice choice_;
};

}  // namespace sarn::app
