/*
 * Talks to the tunnel daemon over a local stream socket, sending JSON requests in frames and
 * matching replies to them by id. A public method builds a request body and runs an operation on
 * one strand, which connects if needed, queues the frame for the writer and waits for the reader
 * to hand over the reply. That strand guards the connection state without locks; only the status
 * handler has a mutex. Watching keeps a subscribed connection open and reconnects after a loss.
 * Losing the connection fails the waiting requests and resets the known statuses.
 */
#include <platform/tunnel_control/client.hpp>

#include <platform/tunnel_control/frame.hpp>
#include <platform/tunnel_control/server.hpp>

#include "socket_side.hpp"

#include <runtime/log.hpp>
#include <runtime/oneshot.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace sarn::platform {

using nlohmann::json;
namespace tc = tunnel_control;
using namespace tc;  // the socket and constants both ends share

namespace {


// The common answer for a daemon that is absent, lost or unintelligible; stop, status and message
// test for its code and turn it into an ordinary result.
ControlFailure noDaemon() { return ControlFailure{std::string(tc::kNoDaemon), std::string(tc::kServiceNotRunningText)}; }

// One socket with its queue and waiting requests. It is never reused after closing: a reconnect
// makes a new one, so late work on the old one finds its closed flag set.
struct Connection {
  explicit Connection(Socket s, const asio::any_io_executor& ex) : socket(std::move(s)), writerWake(ex), closedSignal(ex) {}
  Socket socket;
  // Keyed by request id. Destroying a sender without sending wakes its receiver with an empty
  // value.
  std::map<std::int64_t, rt::OneShotSender<ControlResult<json>>> pending;
  std::deque<std::string> out;
  StrandSignal writerWake;
  StrandSignal closedSignal;
  bool closed = false;
  // Never set back to false, which limits a connection to one subscribe request even though two
  // places ask for it.
  bool subscribing = false;
  std::optional<std::int64_t> subscribeId;  // the subscription's request
};

// An answer and the connection it came over (to close it when the answer breaks the protocol).
struct Answer {
  ControlResult<json> result;
  std::shared_ptr<Connection> via;
};

}  // namespace

// Held by shared_ptr in the client and in its coroutines, so strand work already under way can
// finish after the client object is gone.
struct TunnelControlClient::State : std::enable_shared_from_this<TunnelControlClient::State> {
  State(asio::any_io_executor ex, Options o) : strand(asio::make_strand(ex)), options(std::move(o)), connectDone(strand) {}

  asio::any_io_executor strand;
  Options options;
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<Connection> conn;
  // True while one coroutine is dialling; others wait on connectDone instead of opening a second
  // socket.
  bool connecting = false;
  StrandSignal connectDone;
  bool closed = false;
  bool watching = false;
  // Guarded so that close() on any thread ends the calls at once; recursive for a handler that
  // closes the client itself.
  std::recursive_mutex handlerMutex;
  StatusHandler onStatus;
  std::map<std::string, TunnelStatus> known;  // the last status delivered per identifier
  // Counts across connections, so an id is not used again after a reconnect.
  std::int64_t nextId = 1;
  // Atomic because connected() reads it without going through the strand.
  std::atomic<bool> isConnected{false};

  // ---- connection ------------------------------------------------------------------------------

  static asio::awaitable<std::error_code> connectOp(Socket& socket, asio::local::stream_protocol::endpoint endpoint) {
    auto [ec] = co_await socket.async_connect(endpoint, kTuple);
    co_return ec;
  }

  // Gives a null pointer for each failure: an unusable path, a timeout, a connect error or a peer
  // with the wrong uid.
  asio::awaitable<std::shared_ptr<Connection>> tryConnect() {
    asio::local::stream_protocol::endpoint endpoint;
    try {
      endpoint = asio::local::stream_protocol::endpoint(options.socketPath.string());
    } catch (const std::exception&) {
      SARN_LOG_WARN(kLog, "the control socket path {} is too long", options.socketPath.string());
      co_return nullptr;
    }
    Socket socket(strand);
    auto connecting = connectOp(socket, endpoint);
    auto ec = co_await rt::with_timeout(*clock, options.requestTimeout, std::move(connecting));
    // Two layers: an empty ec means the time limit passed, while a set *ec means the connect
    // itself failed.
    if (!ec || *ec) {
      SARN_LOG_DEBUG(kLog, "cannot reach the tunnel daemon at {}: {}", options.socketPath.string(),
                     ec ? ec->message() : std::string("timed out"));
      co_return nullptr;
    }
    const auto cred = peerCredentials(socket.native_handle());
    // Only root or the configured uid is accepted. With daemonUid 990, a peer running as uid 1000
    // is refused, as is one whose credentials cannot be read.
    if (!cred || (cred->uid != 0 && cred->uid != options.daemonUid)) {
      SARN_LOG_WARN(kLog, "refusing the control socket {}: its process runs as uid {}, not the tunnel daemon's",
                    options.socketPath.string(), cred ? std::to_string(cred->uid) : std::string("unknown"));
      co_return nullptr;
    }
    co_return std::make_shared<Connection>(std::move(socket), strand);
  }

  // Returns the live connection or dials a new one. A caller that waited out another's failed
  // attempt finds no connection here and dials in its turn.
  asio::awaitable<std::shared_ptr<Connection>> ensureConnected() {
    while (connecting) co_await connectDone.wait();
    if (conn && !conn->closed) co_return conn;
    if (closed) co_return nullptr;
    connecting = true;
    auto c = co_await tryConnect();
    connecting = false;
    connectDone.notify();
    // The client may have been closed while the connect was suspended, so the flag is tested again
    // and the fresh connection dropped.
    if (c && closed) c.reset();
    if (!c) co_return nullptr;
    conn = c;
    isConnected = true;
    auto self = shared_from_this();
    asio::co_spawn(strand, reader(self, c), asio::detached);
    asio::co_spawn(strand, writer(self, c), asio::detached);
    // A plain request can be what reopens the connection while the watch loop sleeps; subscribing
    // here means status events need not wait for that loop.
    if (watching) subscribe(c);
    co_return c;
  }

  // The single way a connection ends, whether by error, protocol breach, timeout or close(). An
  // empty reason skips the warning, as for a close the caller asked for.
  void closeConnection(const std::shared_ptr<Connection>& c, std::string_view why) {
    if (c->closed) return;
    if (!why.empty()) SARN_LOG_WARN(kLog, "closing the connection to the tunnel daemon: {}", why);
    // Set before the socket is closed and the signals fire, so the reader, writer and watch loop
    // see it when they resume and stop.
    c->closed = true;
    std::error_code ignored;
    c->socket.shutdown(Socket::shutdown_both, ignored);
    c->socket.close(ignored);
    c->pending.clear();  // each waiting request learns the daemon is gone
    c->out.clear();
    c->writerWake.notify();
    c->closedSignal.notify();
    // Detached before the handlers run below, so a nested close() finds no current connection.
    if (conn == c) {
      conn.reset();
      isConnected = false;
    }
    // Without a daemon no tunnel counts as running, so each identifier not already at the default
    // status is reported as having dropped to it. The identifiers are already in the map, so
    // deliver() overwrites values and inserts nothing during this loop.
    for (auto& [identifier, status] : known) {
      if (status == TunnelStatus{}) continue;
      deliver(IdentifiedStatus{identifier, TunnelStatus{}});
    }
  }

  // Takes its shared pointers by value, because the coroutine is detached and its frame must keep
  // both objects alive.
  static asio::awaitable<void> reader(std::shared_ptr<State> self, std::shared_ptr<Connection> c) {
    std::vector<std::uint8_t> buf(kReadChunk);
    std::vector<std::string> frames;
    tc::FrameDecoder decoder;
    while (!c->closed) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), kTuple);
      // After a local close the read ends with an error too; returning first keeps that from being
      // treated as a second failure.
      if (c->closed) co_return;
      if (ec) {
        self->closeConnection(c, ec == asio::error::eof ? "the daemon closed it" : ec.message());
        co_return;
      }
      frames.clear();
      const bool good = decoder.feed(std::span<const std::uint8_t>(buf.data(), n), frames);
      for (const auto& f : frames) {
        // Handling the previous frame may have closed the connection, in which case the rest of
        // the batch is dropped.
        if (c->closed) co_return;
        self->onFrame(c, f);
      }
      // Tested after the loop so that complete frames decoded ahead of the bad length are still
      // handled.
      if (!good) {
        self->closeConnection(c, "a frame length of 0 or over 1 MiB");
        co_return;
      }
    }
  }

  void onFrame(const std::shared_ptr<Connection>& c, const std::string& frame) {
    auto incoming = tc::parseIncoming(frame);
    if (!incoming) {
      closeConnection(c, incoming.failure().message);
      return;
    }
    if (auto* reply = std::get_if<tc::Reply>(&incoming.value())) {
      auto it = c->pending.find(reply->id);
      if (it == c->pending.end()) {
        // Ids stay in the map until answered, so an unmatched one means the two ends disagree
        // about the stream, and the connection is given up.
        closeConnection(c, "a reply to an unknown id " + std::to_string(reply->id));
        return;
      }
      if (reply->ok && c->subscribeId == reply->id) {
        // The first picture is delivered here, before the events that follow it on the stream: a
        // later step would put it after them and bring an older status back.
        auto statuses = tc::statusesFromReply(reply->body);
        if (!statuses) {
          closeConnection(c, statuses.failure().message);
          return;
        }
        for (const auto& st : statuses.value()) deliver(st);
      }
      auto sender = std::move(it->second);
      c->pending.erase(it);
      if (reply->ok) sender.send(std::move(reply->body));
      else sender.send(std::move(reply->failure));
      return;
    }
    if (auto* event = std::get_if<tc::StatusEventFrame>(&incoming.value())) deliver(event->status);
  }

  // The only coroutine that writes to this socket, which keeps frames whole and in queue order.
  static asio::awaitable<void> writer(std::shared_ptr<State> self, std::shared_ptr<Connection> c) {
    for (;;) {
      // The queue is tested again after each wake, since closing also notifies and leaves it
      // empty.
      while (c->out.empty()) {
        if (c->closed) co_return;
        co_await c->writerWake.wait();
      }
      if (c->closed) co_return;
      // Moved into the coroutine's frame because the buffer must outlive the asynchronous write,
      // while the queue may be cleared in the meantime.
      std::string frame = std::move(c->out.front());
      c->out.pop_front();
      auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(frame), kTuple);
      (void)n;
      if (ec) {
        self->closeConnection(c, ec.message());
        co_return;
      }
    }
  }

  // ---- requests --------------------------------------------------------------------------------

  asio::awaitable<Answer> call(json body, std::shared_ptr<Connection> c, bool subscription = false) {
    if (!c || c->closed) co_return Answer{noDaemon(), nullptr};
    const std::int64_t id = nextId++;
    if (subscription) c->subscribeId = id;
    body["id"] = id;
    // Encoded before the request is registered, so an oversized one fails alone and leaves no
    // entry waiting in the map.
    auto frame = tc::encodeFrame(tc::serialize(body));
    if (!frame) co_return Answer{ControlFailure{std::string(tc::kTooLarge), "the request is larger than 1 MiB"}, c};
    auto [tx, rx] = rt::oneshot<ControlResult<json>>();
    // Registered before the frame is queued, so a reply finds its id in the map.
    c->pending.emplace(id, std::move(tx));
    c->out.push_back(std::move(*frame));
    c->writerWake.notify();
    auto answer = co_await rt::with_timeout(*clock, options.requestTimeout, rx.recv());
    // The result is nested: an empty outer value is a timeout, an empty inner one means the
    // connection closed and dropped the sender, and otherwise the daemon's answer is inside. A
    // timeout closes the whole connection, so other requests waiting on it fail as well.
    if (!answer) {
      // A daemon that stops answering is treated as gone; the watch connects again.
      closeConnection(c, "no answer within the time limit");
      co_return Answer{noDaemon(), nullptr};
    }
    if (!*answer) co_return Answer{noDaemon(), nullptr};
    co_return Answer{std::move(**answer), c};
  }

  asio::awaitable<Answer> call(json body) {
    auto c = co_await ensureConnected();
    co_return co_await call(std::move(body), std::move(c));
  }

  // A reply whose body does not read as promised breaks the protocol like a malformed frame.
  template <typename T>
  ControlResult<T> readBody(Answer& a, ControlResult<T> parsed) {
    // The caller gets the no-daemon failure rather than the parse error, so status and message
    // treat an unreadable body like an absent daemon.
    if (!parsed && a.via) closeConnection(a.via, parsed.failure().message);
    if (!parsed) return noDaemon();
    return parsed;
  }

  // ---- statuses --------------------------------------------------------------------------------

  void deliver(const IdentifiedStatus& s) {
    // Repeats are suppressed per identifier, but a first report is passed on even if it equals the
    // default. A tunnel that stays up across a reconnect is reported twice more: once reset by the
    // loss, once restored by the new subscription's reply.
    auto [it, inserted] = known.try_emplace(s.identifier, s.status);
    if (!inserted) {
      if (it->second == s.status) return;
      it->second = s.status;
    }
    // Held throughout the handler call, so close() on another thread waits for a running handler
    // to return.
    std::lock_guard lock(handlerMutex);
    if (!onStatus) return;
    try {
      onStatus(s);
    } catch (const std::exception& e) {
      SARN_LOG_ERROR(kLog, "a status handler failed: {}", e.what());
    }
  }

  void subscribe(const std::shared_ptr<Connection>& c) {
    if (c->subscribing) return;
    c->subscribing = true;
    asio::co_spawn(strand, subscribeOp(shared_from_this(), c), asio::detached);
  }

  static asio::awaitable<void> subscribeOp(std::shared_ptr<State> self, std::shared_ptr<Connection> c) {
    json body{{"op", "subscribe"}};
    // The reader delivers the first picture as the reply arrives.
    auto answer = co_await self->call(std::move(body), c, true);
    // A refusal closes the connection, which sends the watch loop round to try again after its
    // interval. With via null the connection has already closed.
    if (!answer.result && answer.via) self->closeConnection(c, "the subscription was refused: " + answer.result.failure().code);
  }

  // Runs until the client closes, sleeping the same interval after a failed connect as after a
  // lost connection. A close during the sleep is noticed when it ends.
  static asio::awaitable<void> watchLoop(std::shared_ptr<State> self) {
    while (!self->closed) {
      auto c = co_await self->ensureConnected();
      if (c) {
        self->subscribe(c);
        while (!c->closed) co_await c->closedSignal.wait();
      }
      if (self->closed) co_return;
      co_await self->clock->sleep_for(self->options.reconnectInterval);
    }
  }

  // ---- operations, each run on the strand ---------------------------------------------------------
  // Plain functions rather than lambdas: GCC 12 mishandles capturing lambdas whose coroutines are
  // awaited within one full expression.

  static asio::awaitable<ControlResult<json>> requestOp(std::shared_ptr<State> s, json body) {
    auto a = co_await s->call(std::move(body));
    co_return std::move(a.result);
  }

  static asio::awaitable<ControlResult<std::vector<TunnelConfiguration>>> loadOp(std::shared_ptr<State> s) {
    json body{{"op", "prefs-load"}};
    auto a = co_await s->call(std::move(body));
    if (!a.result) co_return a.result.failure();
    co_return s->readBody(a, tc::configurationsFromReply(a.result.value()));
  }

  static asio::awaitable<ControlResult<TunnelConfiguration>> saveOp(std::shared_ptr<State> s, json body) {
    auto a = co_await s->call(std::move(body));
    if (!a.result) co_return a.result.failure();
    co_return s->readBody(a, tc::configurationFromReply(a.result.value()));
  }

  // For requests where success carries nothing the caller needs; the reply body is dropped unread.
  static asio::awaitable<ControlResult<void>> okOp(std::shared_ptr<State> s, json body) {
    auto a = co_await s->call(std::move(body));
    if (!a.result) co_return a.result.failure();
    co_return ControlResult<void>();
  }

  static asio::awaitable<ControlResult<void>> stopOp(std::shared_ptr<State> s, json body) {
    auto a = co_await s->call(std::move(body));
    // Without a daemon nothing runs, which is what a stop asks for.
    if (!a.result && a.result.failure().code != tc::kNoDaemon) co_return a.result.failure();
    co_return ControlResult<void>();
  }

  static asio::awaitable<ControlResult<TunnelStatus>> statusOp(std::shared_ptr<State> s, json body) {
    auto a = co_await s->call(std::move(body));
    if (!a.result) {
      // No daemon means no running tunnel, so the default status is returned as a success.
      if (a.result.failure().code == tc::kNoDaemon) co_return TunnelStatus{};
      co_return a.result.failure();
    }
    auto parsed = s->readBody(a, tc::statusFromJson(a.result.value()));
    if (!parsed && parsed.failure().code == tc::kNoDaemon) co_return TunnelStatus{};
    co_return parsed;
  }

  static asio::awaitable<ControlResult<std::optional<Bytes>>> messageOp(std::shared_ptr<State> s, json body, bool wantsReply) {
    auto a = co_await s->call(std::move(body));
    if (!a.result) {
      if (a.result.failure().code == tc::kNoDaemon) co_return std::optional<Bytes>();
      co_return a.result.failure();
    }
    // An empty optional is also what a missing daemon gives, so callers cannot tell the two apart
    // from the result.
    if (!wantsReply) co_return std::optional<Bytes>();
    auto parsed = s->readBody(a, tc::messageDataFromReply(a.result.value()));
    if (!parsed && parsed.failure().code == tc::kNoDaemon) co_return std::optional<Bytes>();
    co_return parsed;
  }
};

std::shared_ptr<TunnelControlClient> TunnelControlClient::create(asio::any_io_executor executor, Options options) {
  auto state = std::make_shared<State>(std::move(executor), std::move(options));
  // Set before the client is handed out, because timeouts and the reconnect sleep dereference it.
  state->clock = state->options.clock ? state->options.clock : rt::steady_clock();
  return std::shared_ptr<TunnelControlClient>(new TunnelControlClient(std::move(state)));
}

TunnelControlClient::TunnelControlClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

TunnelControlClient::~TunnelControlClient() { close(); }

void TunnelControlClient::watch(StatusHandler onStatus) {
  {
    std::lock_guard lock(state_->handlerMutex);
    // The first handler stays; a later watch() is ignored while one is set.
    if (state_->onStatus) return;
    state_->onStatus = std::move(onStatus);
  }
  // The flags belong to the strand, so the loop is started there. A client already closed is not
  // brought back.
  asio::dispatch(state_->strand, [s = state_]() mutable {
    if (s->watching || s->closed) return;
    s->watching = true;
    asio::co_spawn(s->strand, State::watchLoop(s), asio::detached);
  });
}

// Clearing the handler under the lock means no status call starts after this returns. The caller
// must not hold a lock that the handler also takes, or the two can wait on each other.
void TunnelControlClient::close() {
  {
    std::lock_guard lock(state_->handlerMutex);
    state_->onStatus = nullptr;
  }
  asio::dispatch(state_->strand, [s = state_] {
    if (s->closed) return;
    s->closed = true;
    if (s->conn) s->closeConnection(s->conn, {});
  });
}

bool TunnelControlClient::connected() const { return state_->isConnected.load(); }
asio::any_io_executor TunnelControlClient::executor() const { return state_->strand; }

// The body's "id" is overwritten on sending. Like the methods below, this starts only when awaited
// and reads state_ then, so the client must still exist at that point; afterwards the operation
// holds its own reference.
asio::awaitable<ControlResult<json>> TunnelControlClient::request(json body) {
  auto op = State::requestOp(state_, std::move(body));
  auto r = co_await asio::co_spawn(state_->strand, std::move(op), asio::use_awaitable);
  co_return r;
}

asio::awaitable<ControlResult<std::vector<TunnelConfiguration>>> TunnelControlClient::loadPreferences() {
  auto op = State::loadOp(state_);
  auto r = co_await asio::co_spawn(state_->strand, std::move(op), asio::use_awaitable);
  co_return r;
}

asio::awaitable<ControlResult<TunnelConfiguration>> TunnelControlClient::savePreferences(TunnelConfiguration configuration) {
  json body{{"op", "prefs-save"}, {"configuration", tc::toJson(configuration)}};
  auto op = State::saveOp(state_, std::move(body));
  auto r = co_await asio::co_spawn(state_->strand, std::move(op), asio::use_awaitable);
  co_return r;
}

asio::awaitable<ControlResult<void>> TunnelControlClient::start(std::string identifier, std::optional<json> options) {
  // Absent options go out as an explicit JSON null, so the key is present either way.
  json body{{"op", "start"}, {"identifier", std::move(identifier)}, {"options", options ? std::move(*options) : json(nullptr)}};
  auto op = State::okOp(state_, std::move(body));
  auto r = co_await asio::co_spawn(state_->strand, std::move(op), asio::use_awaitable);
  co_return r;
}

asio::awaitable<ControlResult<void>> TunnelControlClient::stop(std::string identifier) {
  json body{{"op", "stop"}, {"identifier", std::move(identifier)}};
  auto op = State::stopOp(state_, std::move(body));
  auto r = co_await asio::co_spawn(state_->strand, std::move(op), asio::use_awaitable);
  co_return r;
}

asio::awaitable<ControlResult<void>> TunnelControlClient::setWgtcpProfile(std::optional<json> profile) {
  // An empty profile is sent as null rather than left out.
  json body{{"op", "wgtcp-profile"}, {"profile", profile ? std::move(*profile) : json(nullptr)}};
  auto op = State::okOp(state_, std::move(body));
  auto r = co_await asio::co_spawn(state_->strand, std::move(op), asio::use_awaitable);
  co_return r;
}

asio::awaitable<ControlResult<TunnelStatus>> TunnelControlClient::status(std::string identifier) {
  json body{{"op", "status"}, {"identifier", std::move(identifier)}};
  auto op = State::statusOp(state_, std::move(body));
  auto r = co_await asio::co_spawn(state_->strand, std::move(op), asio::use_awaitable);
  co_return r;
}

asio::awaitable<ControlResult<std::optional<Bytes>>> TunnelControlClient::message(std::string identifier, Bytes data,
                                                                                   bool wantsReply) {
  // JSON text cannot carry raw bytes. Base64 makes 4 characters of 3 bytes, so data of 786,432
  // bytes fills 1 MiB by itself and the request fails as too large.
  json body{{"op", "message"}, {"identifier", std::move(identifier)}, {"data", tc::base64Encode(data)}, {"reply", wantsReply}};
  auto op = State::messageOp(state_, std::move(body), wantsReply);
  auto r = co_await asio::co_spawn(state_->strand, std::move(op), asio::use_awaitable);
  co_return r;
}

}  // namespace sarn::platform
