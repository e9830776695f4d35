/*
 * Serves rows of named values to Qt views. update() makes the keys distinct and hands the new list
 * to keyed_rows::update, which edits rows_ and signals each step through changes(), while data()
 * reads rows_ by row and role number.
 */
#include "guardian/keyed_rows_model.hpp"

#include "guardian/keyed_rows_update.hpp"

#include <QHash>


namespace sarn::app {

KeyedRowsModel::KeyedRowsModel(QByteArrayList roles, QObject* parent)
    : Updates(parent), roles_(std::move(roles)) {}

void KeyedRowsModel::update(std::vector<Row> next) {
  const int before = count();
  // Counts how often each key has come: a second "a" becomes "a", U+001F, "1", and a third ends in
  // "2". The keyed update needs unique keys.
  QHash<QString, int> seen;
  for (auto& row : next)
    if (const int n = seen[row.key]++; n > 0) row.key += QChar(0x1F) + QString::number(n);
  keyed_rows::update(
      rows_, std::move(next), [](const Row& r) -> const QString& { return r.key; },
      [](const Row& a, const Row& b) { return a.values == b.values; },
      changes());
  if (count() != before) Q_EMIT countChanged();
}

QVariant KeyedRowsModel::value(int row, const QByteArray& role) const {
  const auto at = roles_.indexOf(role);
  if (row < 0 || row >= count() || at < 0) return {};
  return rows_[std::size_t(row)].values.value(at);
}

int KeyedRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant KeyedRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  // roleNames() numbers the roles from Qt::UserRole + 1, so that number gives place 0 here; a
  // place outside the values gives an invalid QVariant.
  return rows_[std::size_t(index.row())].values.value(role - Qt::UserRole - 1);
}

QHash<int, QByteArray> KeyedRowsModel::roleNames() const {
  QHash<int, QByteArray> out;
  for (int i = 0; i < roles_.size(); ++i) out.insert(Qt::UserRole + 1 + i, roles_[i]);
  return out;
}

}  // namespace sarn::app
