/*
 * Passes one command from a later launch to the instance that already runs. The client side works
 * with a plain socket and poll, while the server side lives on Qt's event loop. Both share a line
 * protocol: the command and a newline go out, then "ok" or "unknown" comes back and the connection
 * ends. The server emits a command only after answering it, and uses the client itself to probe a
 * socket it finds occupied.
 */
#include "shell/instance_channel.hpp"

#include <runtime/log.hpp>
#include <runtime/retry_eintr.hpp>
#include <runtime/unique_fd.hpp>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sarn::app::instance {
namespace {

constexpr const char* kInstanceLog = "sarnvpn::instance";
constexpr qsizetype kMaxLine = 64;

bool knownCommand(const QString& c) { return c == "raise" || c == "panel" || c == "settings" || c == "quit"; }

}  // namespace

std::optional<std::filesystem::path> socketPath(std::string_view appID) {
  const std::string name = std::string(appID) + ".instance";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return std::filesystem::path(runtime) / name;
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".cache" / name;
  return std::nullopt;
}

Forwarded forward(const std::filesystem::path& socket, std::string_view command, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = socket.string();
  // The copy below includes the final NUL, so the path must leave room for it: with Linux's
  // 108-byte field, 107 characters fit and 108 are refused.
  if (p.size() >= sizeof addr.sun_path) return Forwarded::failed;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Forwarded::failed;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // No socket, or one nobody listens on any more: no instance runs.
    return errno == ENOENT || errno == ECONNREFUSED ? Forwarded::noInstance : Forwarded::failed;
  }
  const std::string line = std::string(command) + "\n";
  // MSG_NOSIGNAL turns a peer that has already hung up into an error here instead of a SIGPIPE,
  // which would end the process.
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return Forwarded::failed;
  char reply[16] = {};
  std::size_t got = 0;
  // One deadline covers the whole reply, so a peer that answers byte by byte does not restart the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got < sizeof reply - 1) {
    pollfd pfd{fd.get(), POLLIN, 0};
    const int ready = rt::pollUntil(&pfd, 1, deadline);
    if (ready == 0) return Forwarded::failed;
    if (ready < 0) continue;
    const ssize_t n = ::recv(fd.get(), reply + got, sizeof reply - 1 - got, 0);
    if (n <= 0) break;
    got += std::size_t(n);
    if (std::memchr(reply, '\n', got)) break;
  }
  // Only the exact line counts, so "unknown" and an early close both give failed. The result
  // noInstance comes from connect alone, which the probe in listen relies on.
  return std::string_view(reply, got) == "ok\n" ? Forwarded::delivered : Forwarded::failed;
}

Server::Server(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      // A peer that never finishes its line is dropped.
      QTimer::singleShot(3000, peer, [peer] { peer->abort(); });
      connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        // An unfinished line stays buffered until more bytes arrive; past 64 bytes without a
        // newline the peer is dropped.
        if (!peer->canReadLine()) {
          if (peer->bytesAvailable() > kMaxLine) peer->abort();
          return;
        }
        const QString command = QString::fromUtf8(peer->readLine(kMaxLine)).trimmed();
        const bool known = knownCommand(command);
        peer->write(known ? "ok\n" : "unknown\n");
        peer->flush();
        peer->disconnectFromServer();
        if (known) {
          // After the answer is out, so "quit" still answers.
          QMetaObject::invokeMethod(this, [this, command] { Q_EMIT commandReceived(command); }, Qt::QueuedConnection);
        }
      });
    }
  });
}

bool Server::listen(const std::filesystem::path& socket) {
  const QString name = QString::fromStdString(socket.string());
  if (server_->listen(name)) return true;
  if (server_->serverError() == QAbstractSocket::AddressInUseError) {
    // Any result but noInstance, a timeout included, leaves the socket file alone, because
    // removing it would cut a running instance off from later launches.
    if (forward(socket, "ping") != Forwarded::noInstance) {
      // "ping" is no command: a live instance answers "unknown", which is enough to know it runs.
      return false;
    }
    SARN_LOG_INFO(kInstanceLog, "replacing a stale instance socket {}", socket.string());
    QLocalServer::removeServer(name);
    if (server_->listen(name)) return true;
  }
  SARN_LOG_WARN(kInstanceLog, "cannot listen at {}: {}", socket.string(), server_->errorString().toStdString());
  return false;
}

}  // namespace sarn::app::instance
