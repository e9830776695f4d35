// The settings store as the app's windows see it: values read from the shared store, and a change
// signal when the store's file is replaced by any process (inotify on the shared directory).
#pragma once

#include <SarnVPNKit/shared_defaults.hpp>

#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;

namespace sarn::app {

class Settings final : public QObject {
  Q_OBJECT
 public:
  // `store` may be null (no shared directory): every value reads as absent, writes are dropped.
  explicit Settings(std::shared_ptr<kit::SharedDefaults> store, QObject* parent = nullptr);
  ~Settings() override;

  bool available() const { return store_ != nullptr; }
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  void setString(std::string_view key, const std::string& value);
  void setStrings(std::string_view key, const std::vector<std::string>& values);
  const std::shared_ptr<kit::SharedDefaults>& store() const { return store_; }

 Q_SIGNALS:
  // The file changed (this process's writes included); re-read what you show.
  void changed();

 private:
  void readEvents();

  std::shared_ptr<kit::SharedDefaults> store_;
  std::string fileName_;
  int inotify_ = -1;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace sarn::app
