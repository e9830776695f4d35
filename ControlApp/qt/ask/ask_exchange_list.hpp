// The conversation's exchanges as a list model for the Ask view: rows are only appended, and a
// changed exchange changes its one row (dataChanged on its roles), so a streaming answer never
// resets the list or rebuilds the rows above it.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <vector>

namespace sarn::app {

struct AskExchangeRow {
  QString question;
  QString summary;
  QStringList findings;
  // [{id, title, why, block, valid, applied}]
  QVariantList suggestions;
  bool streaming = false;
  QString note;
  bool standard = false;  // the standard answer is shown in place of the reply
  QStringList sentences;
  // [{host, text, tone}]
  QVariantList lines;
  bool operator==(const AskExchangeRow&) const = default;
};

class AskExchangeList : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    QuestionRole = Qt::UserRole + 1,
    SummaryRole,
    FindingsRole,
    SuggestionsRole,
    StreamingRole,
    NoteRole,
    StandardRole,
    SentencesRole,
    LinesRole,
  };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Row `row` becomes `value`: appended when it is the next row, else changed in place (only the
  // roles that differ are announced). Rows are never removed.
  void put(int row, AskExchangeRow value);
  const AskExchangeRow& at(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

 private:
  std::vector<AskExchangeRow> rows_;
};

}  // namespace sarn::app
