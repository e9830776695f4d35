#include "guardian/keyed_rows_model.hpp"

#include <QHash>

#include <algorithm>

namespace sarn::app {

KeyedRowsModel::KeyedRowsModel(QByteArrayList roles, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)) {}

void KeyedRowsModel::update(std::vector<Row> next) {
  const int before = count();
  QHash<QString, int> seen;
  for (auto& row : next)
    if (const int n = seen[row.key]++; n > 0) row.key += QChar(0x1F) + QString::number(n);
  QSet<QString> keep;
  for (const auto& row : next) keep.insert(row.key);
  for (int i = count() - 1; i >= 0; --i) {
    if (keep.contains(rows_[std::size_t(i)].key)) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  for (std::size_t i = 0; i < next.size(); ++i) {
    const int at = static_cast<int>(i);
    if (i < rows_.size() && rows_[i].key == next[i].key) {
      if (rows_[i].values != next[i].values) {
        rows_[i].values = std::move(next[i].values);
        Q_EMIT dataChanged(index(at), index(at));
      }
      continue;
    }
    const auto found = std::find_if(rows_.begin() + std::ptrdiff_t(i), rows_.end(),
                                    [&](const Row& r) { return r.key == next[i].key; });
    if (found == rows_.end()) {
      beginInsertRows({}, at, at);
      rows_.insert(rows_.begin() + std::ptrdiff_t(i), std::move(next[i]));
      endInsertRows();
      continue;
    }
    const int from = static_cast<int>(found - rows_.begin());
    beginMoveRows({}, from, from, {}, at);
    std::rotate(rows_.begin() + std::ptrdiff_t(i), found, found + 1);
    endMoveRows();
    if (rows_[i].values != next[i].values) {
      rows_[i].values = std::move(next[i].values);
      Q_EMIT dataChanged(index(at), index(at));
    }
  }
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
  return rows_[std::size_t(index.row())].values.value(role - Qt::UserRole - 1);
}

QHash<int, QByteArray> KeyedRowsModel::roleNames() const {
  QHash<int, QByteArray> out;
  for (int i = 0; i < roles_.size(); ++i) out.insert(Qt::UserRole + 1 + i, roles_[i]);
  return out;
}

}  // namespace sarn::app
