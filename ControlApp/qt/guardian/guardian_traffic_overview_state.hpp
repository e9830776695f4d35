// The traffic sections above the destination list, for QML: the map's tiles, the class bar's
// segments and legend with its two lines, the attention cards and the country chips, all read from
// the destination list's state (the same facts and filters, so a tap here filters the list). Sizes
// come from the views; every part is recomputed when the list's state changes or a size changes,
// and each signals only what changed, so an equal refresh redraws nothing.
#pragma once

#include "guardian/guardian_traffic_sections_state.hpp"
#include "guardian/keyed_rows_model.hpp"

#include <sarnvpn/guardian/guardian_traffic_map.hpp>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace sarn::app {

class GuardianTrafficOverviewState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(GuardianTrafficSectionsState* sections READ sections WRITE setSections NOTIFY sectionsChanged)
  Q_PROPERTY(qreal mapWidth READ mapWidth WRITE setMapWidth NOTIFY sizesChanged)
  Q_PROPERTY(qreal mapHeight READ mapHeight WRITE setMapHeight NOTIFY sizesChanged)
  Q_PROPERTY(qreal barWidth READ barWidth WRITE setBarWidth NOTIFY sizesChanged)
  // Rows: group, tileX, tileY, tileW, tileH, percent ("p%"), fillLight, fillDark, shade (the fill's opacity),
  // outline, labels, nameLines, accessibility.
  Q_PROPERTY(QObject* tiles READ tiles CONSTANT)
  // True while the latest change of the tiles came from new byte totals: only that change springs.
  Q_PROPERTY(bool springs READ springs NOTIFY springsChanged)
  Q_PROPERTY(qreal spring READ spring CONSTANT)
  Q_PROPERTY(qreal damping READ damping CONSTANT)
  Q_PROPERTY(QColor tileInk READ tileInk CONSTANT)
  Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)
  // Rows: proto (its index), title, segX, w, tint, shade (the opacity); 2 between segments.
  Q_PROPERTY(QObject* segments READ segments CONSTANT)
  // Rows: proto, label, figures, tint, warning.
  Q_PROPERTY(QObject* legend READ legend CONSTANT)
  Q_PROPERTY(QString httpLine READ httpLine NOTIFY linesChanged)
  Q_PROPERTY(QString ipv6Line READ ipv6Line NOTIFY linesChanged)
  // Rows: host, accent (a named colour), symbol, tags, lines (the context lines' map), trustLabel,
  // blockLabel, allowed, denied.
  Q_PROPERTY(QObject* cards READ cards CONSTANT)
  // Rows: cc, label, count, selected, accessibility.
  Q_PROPERTY(QObject* chips READ chips CONSTANT)

 public:
  explicit GuardianTrafficOverviewState(QObject* parent = nullptr);
  ~GuardianTrafficOverviewState() override;

  GuardianTrafficSectionsState* sections() const { return sections_; }
  void setSections(GuardianTrafficSectionsState* sections);
  qreal mapWidth() const { return mapWidth_; }
  void setMapWidth(qreal w);
  qreal mapHeight() const { return mapHeight_; }
  void setMapHeight(qreal h);
  qreal barWidth() const { return barWidth_; }
  void setBarWidth(qreal w);

  KeyedRowsModel* tiles() const { return tiles_; }
  bool springs() const { return springs_; }
  qreal spring() const;
  qreal damping() const;
  QColor tileInk() const;
  QString summary() const { return summary_; }
  KeyedRowsModel* segments() const { return segments_; }
  KeyedRowsModel* legend() const { return legend_; }
  QString httpLine() const { return httpLine_; }
  QString ipv6Line() const { return ipv6Line_; }
  KeyedRowsModel* cards() const { return cards_; }
  KeyedRowsModel* chips() const { return chips_; }
  // How often a part was recomputed, for tests and benches.
  int recomputes() const { return recomputes_; }

  // A second selection of the same value clears it.
  Q_INVOKABLE void selectGroup(const QString& group);
  Q_INVOKABLE void selectProtocol(int proto);
  Q_INVOKABLE void selectCountry(const QString& code);
  // The card's Trust or Block: the verdict the card shows it sends, for the card's host.
  Q_INVOKABLE void trust(int card);
  Q_INVOKABLE void block(int card);

 Q_SIGNALS:
  void sectionsChanged();
  void sizesChanged();
  void springsChanged();
  void summaryChanged();
  void linesChanged();

 private:
  void recompute();
  void layoutMap();
  void layoutBar();
  void rule(int card, bool trust);

  QPointer<GuardianTrafficSectionsState> sections_;
  QMetaObject::Connection changed_;
  qreal mapWidth_ = 0, mapHeight_ = 0, barWidth_ = 0;
  KeyedRowsModel* tiles_;
  KeyedRowsModel* segments_;
  KeyedRowsModel* legend_;
  KeyedRowsModel* cards_;
  KeyedRowsModel* chips_;
  std::vector<AttentionCard> shownCards_;
  std::vector<double> totals_;
  bool springs_ = false;
  QString summary_, httpLine_, ipv6Line_;
  int recomputes_ = 0;
};

}  // namespace sarn::app
