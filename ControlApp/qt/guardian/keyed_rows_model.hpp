// A list model of rows that keep their identity: an update removes the rows whose key is gone,
// moves and inserts the rest into the new order, and signals only the rows whose values changed,
// so views keep their delegates (and their animations and scroll position) across a refresh, and an
// equal refresh signals nothing.
#pragma once

#include "guardian/keyed_rows_update.hpp"

#include <QAbstractListModel>
#include <QByteArrayList>
#include <QVariantList>

#include <vector>

namespace sarn::app {

class KeyedRowsModel : public keyed_rows::Updates<QAbstractListModel> {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  struct Row {
    QString key;          // unique among the rows; a repeated key is made unique by its place
    QVariantList values;  // one per role, in the roles' order
  };

  explicit KeyedRowsModel(QByteArrayList roles, QObject* parent = nullptr);

  void update(std::vector<Row> next);
  int count() const { return static_cast<int>(rows_.size()); }
  // The value of `role` (its name) in row `row`; invalid outside the rows.
  QVariant value(int row, const QByteArray& role) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();

 private:
  QByteArrayList roles_;
  std::vector<Row> rows_;
};

}  // namespace sarn::app
