/*
 * Holds the exchange rows and serves them to a view by role, announcing a write as narrowly as it
 * can. put compares the incoming row with the stored one field by field, and data hands out the
 * same fields, so a new field needs its entry in the enum, data, roleNames and put alike.
 */
#include "ask/ask_exchange_list.hpp"

namespace sarn::app {

// A valid parent asks for the children of a row; a flat list has none, so the answer is 0.
int AskExchangeList::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant AskExchangeList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const auto& r = at(index.row());
  switch (role) {
    case QuestionRole: return r.question;
    case SummaryRole: return r.summary;
    case FindingsRole: return r.findings;
    case SuggestionsRole: return r.suggestions;
    case StreamingRole: return r.streaming;
    case NoteRole: return r.note;
    case StandardRole: return r.standard;
    case SentencesRole: return r.sentences;
    case LinesRole: return r.lines;
    default: return {};
  }
}

QHash<int, QByteArray> AskExchangeList::roleNames() const {
  return {{QuestionRole, "question"},   {SummaryRole, "summary"},     {FindingsRole, "findings"},
          {SuggestionsRole, "suggestions"}, {StreamingRole, "streaming"}, {NoteRole, "note"},
          {StandardRole, "standard"},   {SentencesRole, "sentences"}, {LinesRole, "lines"}};
}

void AskExchangeList::put(int row, AskExchangeRow value) {
  // No gaps: with 2 rows, 0 and 1 change in place, 2 appends, and 3 is ignored.
  if (row < 0 || row > rowCount()) return;
  if (row == rowCount()) {
    beginInsertRows({}, row, row);
    rows_.push_back(std::move(value));
    endInsertRows();
    return;
  }
  auto& old = rows_[static_cast<std::size_t>(row)];
  QList<int> roles;
  if (old.question != value.question) roles << QuestionRole;
  if (old.summary != value.summary) roles << SummaryRole;
  if (old.findings != value.findings) roles << FindingsRole;
  if (old.suggestions != value.suggestions) roles << SuggestionsRole;
  if (old.streaming != value.streaming) roles << StreamingRole;
  if (old.note != value.note) roles << NoteRole;
  if (old.standard != value.standard) roles << StandardRole;
  if (old.sentences != value.sentences) roles << SentencesRole;
  if (old.lines != value.lines) roles << LinesRole;
  if (roles.isEmpty()) return;
  // Stored before the signal, as a view reads data() again while handling it.
  old = std::move(value);
  const auto i = index(row);
  Q_EMIT dataChanged(i, i, roles);
}

}  // namespace sarn::app
