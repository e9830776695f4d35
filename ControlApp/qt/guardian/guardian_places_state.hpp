// The countries and regions page and the custom list page for QML. Each is pushed by the Profiles
// page, which hands in its state: both work on the Profiles page's model.
#pragma once

#include <sarnvpn/guardian/guardian_places.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace sarn::app {

class GuardianProfilesState;

class GuardianPlacesState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* profilesState READ profilesState WRITE setProfilesState NOTIFY changed)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
  // [{id, text, flag}] in order: regions first, then countries.
  Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
  // [{kind: "header"|"region"|"country"|"footer", text, id, on, busy, flag, detail, lines,
  //   position}], top to bottom
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  explicit GuardianPlacesState(QObject* parent = nullptr);
  ~GuardianPlacesState() override;

  QObject* profilesState() const;
  void setProfilesState(QObject* state);
  GuardianPlacesModel* model() const { return model_.get(); }

  QString query() const;
  void setQuery(const QString& query);
  QVariantList chips() const { return chips_; }
  QVariantList rows() const { return rows_; }

  Q_INVOKABLE QString text(const QString& english) const;
  Q_INVOKABLE void toggleCountry(const QString& id);
  Q_INVOKABLE void setRegion(const QString& id, bool on);
  Q_INVOKABLE void removeChip(const QString& id);

 Q_SIGNALS:
  void changed();

 private:
  void scheduleRows();
  void build();

  QPointer<GuardianProfilesState> profiles_;
  std::unique_ptr<GuardianPlacesModel> model_;
  Signal::Subscription modelChanged_;
  QVariantList chips_;
  QVariantList rows_;
  bool scheduled_ = false;
};

class GuardianCustomListState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* profilesState READ profilesState WRITE setProfilesState NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY changed)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool importing READ importing NOTIFY changed)
  Q_PROPERTY(bool importFailed READ importFailed NOTIFY changed)
  Q_PROPERTY(bool canImport READ canImport NOTIFY changed)
  Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
  Q_PROPERTY(QString countLine READ countLine NOTIFY changed)

 public:
  explicit GuardianCustomListState(QObject* parent = nullptr);
  ~GuardianCustomListState() override;

  QObject* profilesState() const;
  void setProfilesState(QObject* state);
  GuardianCustomListModel* model() const { return model_.get(); }

  QString name() const;
  void setName(const QString& name);
  QString url() const;
  void setUrl(const QString& url);
  QString text() const;
  void setText(const QString& text);
  bool importing() const { return model_ && model_->importing(); }
  bool importFailed() const { return model_ && model_->importFailed(); }
  bool canImport() const { return model_ && model_->canImport(); }
  bool canSave() const { return model_ && model_->canSave(); }
  QString countLine() const;

  Q_INVOKABLE QString label(const QString& english) const;
  Q_INVOKABLE void importFromLink();
  // True when the list was stored (the page then closes).
  Q_INVOKABLE bool save();

 Q_SIGNALS:
  void changed();
  // Only when the text changed from here (an import), so typing keeps the editor's cursor.
  void textChanged();

 private:
  QPointer<GuardianProfilesState> profiles_;
  std::unique_ptr<GuardianCustomListModel> model_;
  Signal::Subscription modelChanged_;
  std::string lastText_;
};

}  // namespace sarn::app
