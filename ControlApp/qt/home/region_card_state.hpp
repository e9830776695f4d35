// RegionCardState: the region card's model for QML, bound to the "selectedRegion" setting
// ("auto" when unset) and fed with the configuration's server regions. A pick that changes the
// choice is reported through `picked`; the card's owner passes it on to the tunnel controller.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace sarn::app {

class AppContext;
class RegionCardModel;

class RegionCardState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString selectedRegion READ selectedRegion NOTIFY changed)
  Q_PROPERTY(QString caption READ caption NOTIFY changed)
  Q_PROPERTY(QString label READ label NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString accessibilityLabel READ accessibilityLabel NOTIFY changed)
  Q_PROPERTY(QString accessibilityHint READ accessibilityHint NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(qreal popoverHeight READ popoverHeight NOTIFY changed)
  Q_PROPERTY(QString emptyListNote READ emptyListNote NOTIFY changed)
  Q_PROPERTY(qreal popoverWidth READ popoverWidth CONSTANT)
  Q_PROPERTY(qreal rowHeight READ rowHeight CONSTANT)
  Q_PROPERTY(bool showSheet READ showSheet WRITE setShowSheet NOTIFY showSheetChanged)

 public:
  static constexpr const char* kSettingKey = "selectedRegion";

  explicit RegionCardState(QObject* parent = nullptr);
  ~RegionCardState() override;

  QString selectedRegion() const;
  QString caption() const;
  QString label() const;
  QString subtitle() const;
  QString accessibilityLabel() const;
  QString accessibilityHint() const;
  QVariantList rows() const;  // [{id, title, subtitle, checked}]
  qreal popoverHeight() const;
  QString emptyListNote() const;
  qreal popoverWidth() const;
  qreal rowHeight() const;
  bool showSheet() const;
  void setShowSheet(bool open);

  Q_INVOKABLE void pick(const QString& id);
  // Re-reads the configuration's regions.
  Q_INVOKABLE void reloadRegions();

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void changed();
  void showSheetChanged();
  void picked(const QString& id);

 private:
  AppContext* context_ = nullptr;
  std::unique_ptr<RegionCardModel> model_;
};

}  // namespace sarn::app
