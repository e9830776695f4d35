// One running app per user: the first launch listens on a socket in the user's runtime directory;
// a later launch hands its request ("raise", "panel", "settings", "quit") to it and exits.
#pragma once

#include <QObject>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class QLocalServer;

namespace sarn::app::instance {

// `${XDG_RUNTIME_DIR}/<appID>.instance`, else `$HOME/.cache/<appID>.instance`; none without either.
std::optional<std::filesystem::path> socketPath(std::string_view appID);

enum class Forwarded { delivered, noInstance, failed };
// Hands `command` to the running app and waits for its answer. Needs no Qt application.
Forwarded forward(const std::filesystem::path& socket, std::string_view command,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

class Server final : public QObject {
  Q_OBJECT
 public:
  explicit Server(QObject* parent = nullptr);
  // Listens at `socket`, replacing a stale one that nobody answers; false when another
  // instance answers there (or the socket cannot be made).
  bool listen(const std::filesystem::path& socket);

 Q_SIGNALS:
  void commandReceived(const QString& command);

 private:
  QLocalServer* server_;
};

}  // namespace sarn::app::instance
