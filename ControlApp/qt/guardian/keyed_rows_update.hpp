// One update of a list of keyed rows in as few model changes as it takes: a run of rows that went
// is removed at once, a run of new rows inserted at once, a row that moved is moved, and only the
// rows whose values changed are signalled, so an equal update signals nothing and views keep the
// delegates of the rows that stay (a filter keystroke costs the rows it hides or shows, not a
// rebuilt view).
#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <vector>

namespace sarn::app::keyed_rows {

// The model's protected change calls, row numbers as QAbstractItemModel takes them.
struct Changes {
  std::function<void(int first, int last)> beginRemove;
  std::function<void()> endRemove;
  std::function<void(int first, int last)> beginInsert;
  std::function<void()> endInsert;
  std::function<void(int from, int to)> beginMove;  // one row from `from` to before `to`
  std::function<void()> endMove;
  std::function<void(int row)> changed;
};

// Keys must be unique within `next`.
template <typename Row, typename KeyOf, typename Same>
void update(std::vector<Row>& rows, std::vector<Row> next, KeyOf keyOf, Same same, const Changes& c) {
  QSet<QString> keep;
  keep.reserve(qsizetype(next.size()));
  for (const auto& row : next) keep.insert(keyOf(row));
  for (std::ptrdiff_t last = std::ptrdiff_t(rows.size()) - 1; last >= 0;) {
    if (keep.contains(keyOf(rows[std::size_t(last)]))) {
      --last;
      continue;
    }
    std::ptrdiff_t first = last;
    while (first > 0 && !keep.contains(keyOf(rows[std::size_t(first - 1)]))) --first;
    c.beginRemove(int(first), int(last));
    rows.erase(rows.begin() + first, rows.begin() + last + 1);
    c.endRemove();
    last = first - 1;
  }
  QSet<QString> present;
  present.reserve(qsizetype(rows.size()));
  for (const auto& row : rows) present.insert(keyOf(row));
  const auto take = [&](std::size_t i) {
    if (same(rows[i], next[i])) return;
    rows[i] = std::move(next[i]);
    c.changed(int(i));
  };
  for (std::size_t i = 0; i < next.size();) {
    if (i < rows.size() && keyOf(rows[i]) == keyOf(next[i])) {
      take(i++);
      continue;
    }
    if (!present.contains(keyOf(next[i]))) {
      std::size_t end = i + 1;
      while (end < next.size() && !present.contains(keyOf(next[end]))) ++end;
      c.beginInsert(int(i), int(end - 1));
      rows.insert(rows.begin() + std::ptrdiff_t(i), std::make_move_iterator(next.begin() + std::ptrdiff_t(i)),
                  std::make_move_iterator(next.begin() + std::ptrdiff_t(end)));
      c.endInsert();
      i = end;
      continue;
    }
    const auto found = std::find_if(rows.begin() + std::ptrdiff_t(i), rows.end(),
                                    [&](const Row& r) { return keyOf(r) == keyOf(next[i]); });
    c.beginMove(int(found - rows.begin()), int(i));
    std::rotate(rows.begin() + std::ptrdiff_t(i), found, found + 1);
    c.endMove();
    take(i++);
  }
}

// A list or table model base that hands its own change calls to update(); `lastColumn` is the
// last column a changed row signals.
template <typename Model>
class Updates : public Model {
 protected:
  using Model::Model;
  Changes changes(int lastColumn = 0) {
    return {.beginRemove = [this](int first, int last) { this->beginRemoveRows({}, first, last); },
            .endRemove = [this] { this->endRemoveRows(); },
            .beginInsert = [this](int first, int last) { this->beginInsertRows({}, first, last); },
            .endInsert = [this] { this->endInsertRows(); },
            .beginMove = [this](int from, int to) { this->beginMoveRows({}, from, from, {}, to); },
            .endMove = [this] { this->endMoveRows(); },
            .changed = [this, lastColumn](int row) { Q_EMIT this->dataChanged(this->index(row, 0), this->index(row, lastColumn)); }};
  }
};

}  // namespace sarn::app::keyed_rows
