/*
 * Serves tunnel control requests over a Unix stream socket, as framed JSON, to peers whose
 * credentials the policy admits. Each admitted connection becomes a session with two coroutines:
 * the reader decodes frames and spawns a handler coroutine for each operation it accepts, and the
 * writer sends what the session's queue holds. Published status changes enter the same queue,
 * merged per identifier. Sessions live on one strand, which takes the place of locks, and the
 * public calls that change anything dispatch onto it. Accepting begins with start(); close() ends
 * the accept loop and the sessions.
 */
#include <platform/tunnel_control/server.hpp>

#include <platform/tunnel_control/frame.hpp>

#include "socket_file.hpp"
#include "socket_side.hpp"

#include <runtime/log.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace sarn::platform {

using nlohmann::json;
namespace tc = tunnel_control;
using namespace tc;  // the socket and constants both ends share

namespace {

// A connection whose peer does not read its replies stops being read once this many frames wait.
constexpr std::size_t kMaxQueuedFrames = 64;

}  // namespace

// For an accepted socket the kernel gives the credentials the peer had when it connected. The
// result is empty only when pid, uid and gid cannot be read; failing to read the groups still
// yields a result, with `groups` empty.
std::optional<PeerCredentials> peerCredentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  PeerCredentials out{cred.pid, cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      out.groups = std::move(groups);
      return out;
    }
    if (errno != ERANGE) break;
    // On ERANGE the kernel reports the size it needs in `glen`. With room for 32 groups and a peer
    // in 100, that is 400 bytes, so the next try has room for max(100, 64) = 100.
    groups.resize(std::max<std::size_t>(glen / sizeof(gid_t), groups.size() * 2));
  }
  // Without the groups only uid and primary group can admit the peer.
  SARN_LOG_WARN(kLog, "cannot read the supplementary groups of pid {}", cred.pid);
  return out;
}

bool PeerPolicy::admits(const PeerCredentials& peer) const {
  if (peer.uid == 0 || peer.uid == daemonUid || peer.gid == group) return true;
  return std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

namespace {
struct Session;
}

// Shared by the server object, the accept loop and the sessions, so it can outlive the server
// object. This state and a session in `sessions` hold each other; Session::closeNow() breaks the
// cycle by erasing the entry.
struct TunnelControlServer::State : std::enable_shared_from_this<TunnelControlServer::State> {
  State(asio::any_io_executor ex, std::shared_ptr<TunnelControlHandler> h, Options o)
      : strand(asio::make_strand(ex)), handler(std::move(h)), options(std::move(o)), acceptor(strand) {}

  asio::any_io_executor strand;
  std::shared_ptr<TunnelControlHandler> handler;
  Options options;
  std::shared_ptr<rt::Clock> clock;
  asio::local::stream_protocol::acceptor acceptor;
  linux_impl::PlacedSocket placed;
  PeerPolicy policy;
  std::set<std::shared_ptr<Session>> sessions;  // on the strand
  // Atomic because connections() reads it without entering the strand; it follows the size of
  // `sessions`.
  std::atomic<std::size_t> open{0};
  // Set last in closeAll(), whereas `closed` is set first to stop further work.
  std::atomic<bool> finished{false};
  bool started = false;
  bool closed = false;

  asio::awaitable<void> acceptLoop();
  void closeAll();
};

namespace {

// What waits to be written: a frame, or the slot of an identifier's newest status event.
struct Outgoing {
  std::string frame;
  std::string eventIdentifier;
  bool isEvent = false;
};

json statusReply(const json& id, const TunnelStatus& s) {
  json r = tc::okReply(id);
  tc::putStatus(r, s);
  return r;
}

// One connection. The reader, the writer and the request handlers each hold a shared pointer to
// it, so closeNow() may drop the set's reference while they are still suspended.
struct Session : std::enable_shared_from_this<Session> {
  using State = TunnelControlServer::State;
  Session(std::shared_ptr<State> s, Socket sock)
      : server(std::move(s)), socket(std::move(sock)), writerWake(server->strand), readerWake(server->strand) {}

  std::shared_ptr<State> server;
  Socket socket;
  tc::FrameDecoder decoder;
  std::deque<Outgoing> out;
  std::map<std::string, json> events;  // the newest pending event of each identifier queued in `out`
  enum class Subscription { none, joining, active } subscription = Subscription::none;
  std::map<std::string, json> joiningEvents;  // changes while the first picture is being taken
  std::size_t inFlight = 0;
  bool peerDone = false;         // the peer sends no more; close once every reply is out
  bool closeAfterFlush = false;  // a bad request: its answer goes out, then the connection closes
  bool closed = false;
  StrandSignal writerWake;
  StrandSignal readerWake;

  void queueFrame(const json& j) { queueText(tc::serialize(j)); }

  void queueText(std::string_view text) {
    auto encoded = tc::encodeFrame(text);
    if (encoded) queueEncoded(std::move(*encoded));  // replies are size-checked before they get here
  }

  void queueEncoded(std::string frame) {
    if (closed) return;
    out.push_back(Outgoing{std::move(frame), {}, false});
    writerWake.notify();
  }

  // An identifier has an entry in `events` exactly while one slot for it waits in `out`. Three
  // changes to one tunnel during a slow write of another frame thus send a single event, with the
  // third state, at the place the first one took.
  void queueEvent(const std::string& identifier, json event) {
    if (closed || peerDone || closeAfterFlush) return;
    if (auto it = events.find(identifier); it != events.end()) {
      it->second = std::move(event);  // a slow reader gets only the newest
      return;
    }
    events.emplace(identifier, std::move(event));
    out.push_back(Outgoing{{}, identifier, true});
    writerWake.notify();
  }

  // Changes are dropped until the peer subscribes, and held back while its first picture is still
  // being taken.
  void onStatus(const std::string& identifier, const json& event) {
    if (subscription == Subscription::active) queueEvent(identifier, event);
    else if (subscription == Subscription::joining) joiningEvents[identifier] = event;
  }

  // Repeated calls do nothing. Callers need their own reference, as the erase may drop the last
  // other one. Both signals are raised so that a waiting reader or writer wakes, sees `closed` and
  // ends.
  void closeNow() {
    if (closed) return;
    closed = true;
    std::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
    out.clear();
    events.clear();
    writerWake.notify();
    readerWake.notify();
    if (server->sessions.erase(shared_from_this())) --server->open;
  }

  asio::awaitable<std::size_t> readSome(std::vector<std::uint8_t>& buf) {
    co_return co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
  }

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(kReadChunk);
    std::vector<std::string> frames;
    rt::Clock& clock = *server->clock;
    rt::Clock::time_point frameDeadline{};
    while (!closed && !closeAfterFlush) {
      // Not reading lets the socket buffers fill, which slows the peer instead of growing the
      // queue. The writer signals after each item it takes, and the loop then checks the size
      // again.
      if (out.size() >= kMaxQueuedFrames) {
        co_await readerWake.wait();
        continue;
      }
      std::size_t n = 0;
      try {
        if (decoder.partial()) {
          // The time left shrinks with each read of the same frame, so sending one byte at a time
          // does not prolong it. A deadline already past skips the read and closes just as a
          // timeout does.
          const auto left = frameDeadline - clock.now();
          std::optional<std::size_t> got;
          if (left > rt::Clock::duration::zero()) got = co_await rt::with_timeout(clock, left, readSome(buf));
          if (!got) {
            if (!closed) SARN_LOG_INFO(kLog, "closing a connection whose frame stayed unfinished");
            closeNow();
            break;
          }
          n = *got;
        } else if (subscription == Subscription::none) {
          // Only a connection without a subscription can time out as idle; a subscriber may stay
          // silent between frames for as long as it likes.
          const auto got = co_await rt::with_timeout(clock, server->options.idleTimeout, readSome(buf));
          if (!got) {
            if (closed) break;
            // A request still being handled or answered is not idleness.
            if (subscription != Subscription::none || inFlight != 0 || !out.empty()) continue;
            SARN_LOG_INFO(kLog, "closing a connection that stayed idle");
            closeNow();
            break;
          }
          n = *got;
        } else {
          n = co_await readSome(buf);
        }
      } catch (const std::system_error& e) {
        // closeNow() closes the socket under a pending read, which then fails; there is nothing
        // left to handle.
        if (closed) break;
        if (e.code() == asio::error::eof) {
          peerDone = true;  // a half-closed peer still gets its replies
          writerWake.notify();
        } else {
          closeNow();
        }
        break;
      }
      const bool wasPartial = decoder.partial();
      const auto before = decoder.completed();
      frames.clear();
      const bool good = decoder.feed(std::span<const std::uint8_t>(buf.data(), n), frames);
      // The deadline is set when a frame begins, not with each chunk. If one read ends frame 1 and
      // brings the first bytes of frame 2, the decoder is partial before and after, and only the
      // changed completed() count shows that a new frame began.
      if (decoder.partial() && (!wasPartial || decoder.completed() != before))
        frameDeadline = clock.now() + server->options.frameTimeout;
      for (auto& f : frames) {
        if (closed || closeAfterFlush) break;
        onFrame(f);
      }
      // After a malformed request the writer still has the error reply to send, and closing here
      // would discard it.
      if (!good && !closeAfterFlush) {
        SARN_LOG_INFO(kLog, "closing a connection that sent a frame length of 0 or over 1 MiB");
        closeNow();
      }
    }
  }

  // Only text that does not parse as a request ends the connection; an invalid operation or too
  // many requests at once is answered under the request's id, and reading goes on. Accepted
  // requests run side by side, so a later one can be answered before an earlier one.
  void onFrame(const std::string& frame) {
    auto request = tc::parseRequest(frame);
    if (!request) {
      queueFrame(tc::errorReply(nullptr, tc::kBadRequest, {}));
      closeAfterFlush = true;
      return;
    }
    auto op = tc::parseOperation(*request);
    if (!op) {
      queueFrame(tc::errorReply(request->id, op.failure().code, op.failure().message));
      return;
    }
    if (inFlight >= server->options.maxInFlight) {
      queueFrame(tc::errorReply(request->id, tc::kBusy, "too many requests are being handled on this connection"));
      return;
    }
    ++inFlight;
    // Marked before the handler starts, so a change published while it collects the statuses is
    // held in `joiningEvents` and not lost.
    if (std::holds_alternative<tc::Subscribe>(op.value()) && subscription == Subscription::none)
      subscription = Subscription::joining;
    asio::co_spawn(server->strand, handle(shared_from_this(), std::move(request->id), std::move(op.value())),
                   asio::detached);
  }

  // A reply as a tree, or a message reply already written as its frame (none: over 1 MiB).
  struct Answer {
    // Constructors, not an aggregate: `co_return` builds the value with parentheses, which clang
    // does not accept for aggregates.
    Answer() = default;
    Answer(json r) : reply(std::move(r)) {}
    Answer(json r, std::optional<std::optional<std::string>> f) : reply(std::move(r)), frame(std::move(f)) {}
    json reply;
    // Outer empty: `reply` is sent. Outer set but inner empty: the message reply was too large.
    // Both set: the finished frame is sent as it is.
    std::optional<std::optional<std::string>> frame;
  };

  // Runs one operation and turns a handler's failure into an error reply; exceptions pass on to
  // handle(). `id` and `op` refer into handle()'s coroutine frame, which stays alive while this is
  // awaited.
  static asio::awaitable<Answer> perform(State& server, const json& id, tc::Operation& op) {
    TunnelControlHandler& h = *server.handler;
    auto fail = [&](const ControlFailure& f) { return tc::errorReply(id, f.code, f.message); };
    if (std::holds_alternative<tc::PrefsLoad>(op)) {
      auto r = co_await h.loadPreferences();
      if (!r) co_return fail(r.failure());
      json reply = tc::okReply(id);
      reply["configurations"] = json::array();
      for (const auto& c : r.value()) reply["configurations"].push_back(tc::toJson(c));
      co_return reply;
    }
    if (auto* save = std::get_if<tc::PrefsSave>(&op)) {
      auto r = co_await h.savePreferences(std::move(save->configuration));
      if (!r) co_return fail(r.failure());
      json reply = tc::okReply(id);
      reply["configuration"] = tc::toJson(r.value());
      co_return reply;
    }
    if (auto* start = std::get_if<tc::Start>(&op)) {
      auto r = co_await h.start(std::move(start->identifier), std::move(start->options));
      co_return r ? tc::okReply(id) : fail(r.failure());
    }
    if (auto* stop = std::get_if<tc::Stop>(&op)) {
      auto r = co_await h.stop(std::move(stop->identifier));
      co_return r ? tc::okReply(id) : fail(r.failure());
    }
    if (auto* profile = std::get_if<tc::WgtcpProfile>(&op)) {
      auto r = co_await h.setWgtcpProfile(std::move(profile->profile));
      co_return r ? tc::okReply(id) : fail(r.failure());
    }
    if (auto* query = std::get_if<tc::StatusQuery>(&op)) co_return statusReply(id, co_await h.status(std::move(query->identifier)));
    if (auto* message = std::get_if<tc::Message>(&op)) {
      const bool wantsReply = message->reply;
      auto r = co_await h.message(std::move(message->identifier), std::move(message->data), wantsReply);
      if (!r) co_return fail(r.failure());
      if (!wantsReply) co_return Answer{tc::okReply(id), std::nullopt};
      // The reply's data is the large part: written straight into its frame.
      co_return Answer{nullptr, tc::messageReplyFrame(id, r.value())};
    }
    // Subscribe: the first picture of every configuration.
    json reply = tc::okReply(id);
    reply["statuses"] = json::array();
    for (const auto& s : co_await h.statuses()) {
      json entry{{"identifier", s.identifier}};
      tc::putStatus(entry, s.status);
      reply["statuses"].push_back(std::move(entry));
    }
    co_return reply;
  }

  // Owns the session reference, id and operation for the length of the request. A reply too large
  // for a frame is replaced by a short kTooLarge error, so the peer is not left waiting.
  static asio::awaitable<void> handle(std::shared_ptr<Session> self, json id, tc::Operation op) {
    const bool subscribe = std::holds_alternative<tc::Subscribe>(op);
    Answer answer;
    try {
      answer = co_await perform(*self->server, id, op);
    } catch (const std::exception& e) {
      SARN_LOG_ERROR(kLog, "request failed: {}", e.what());
      answer = Answer{tc::errorReply(id, tc::kFailed, "the tunnel daemon could not handle the request"), std::nullopt};
    }
    --self->inFlight;
    if (answer.frame && *answer.frame) {
      self->queueEncoded(std::move(**answer.frame));
    } else {
      std::string text = answer.frame ? std::string() : tc::serialize(answer.reply);
      if (answer.frame || text.size() > tc::kMaxFrameBytes)
        text = tc::serialize(tc::errorReply(id, tc::kTooLarge, "the reply is larger than 1 MiB"));
      self->queueText(text);
    }
    // The reply is queued before this point, so the held changes follow the first picture. A
    // change the picture already shows may be sent again.
    if (subscribe && self->subscription == Subscription::joining) {
      self->subscription = Subscription::active;
      for (auto& [identifier, event] : self->joiningEvents) self->queueEvent(identifier, std::move(event));
      self->joiningEvents.clear();
    }
    // Needed even if nothing was queued: with `peerDone` set, `inFlight` reaching 0 is what lets
    // the writer close the connection.
    self->writerWake.notify();
  }

  // The only coroutine that writes to the socket, so frames cannot interleave. It also carries out
  // the delayed closing, which has to wait until `out` is empty.
  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    for (;;) {
      while (out.empty()) {
        if (closed) co_return;
        if (closeAfterFlush || (peerDone && inFlight == 0)) {
          closeNow();
          co_return;
        }
        co_await writerWake.wait();
      }
      Outgoing item = std::move(out.front());
      out.pop_front();
      readerWake.notify();
      if (item.isEvent) {
        auto it = events.find(item.eventIdentifier);
        if (it == events.end()) continue;
        // Encoded only now, so the newest state is sent. Once the entry is erased, a further
        // change queues a new slot.
        auto encoded = tc::encodeFrame(tc::serialize(it->second));
        events.erase(it);
        if (!encoded) continue;
        item.frame = std::move(*encoded);
      }
      // `item` lives in this coroutine, which keeps the buffer valid until the write completes.
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(item.frame), kTuple);
      (void)n;
      if (ec) {
        closeNow();
        co_return;
      }
    }
  }
};

}  // namespace

asio::awaitable<void> TunnelControlServer::State::acceptLoop() {
  auto self = shared_from_this();
  while (!closed) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    // closeAll() may have run while this was waiting, so the flag is checked before the result is
    // used.
    if (closed) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      SARN_LOG_WARN(kLog, "accept on the control socket failed: {}", ec.message());
      // Out of descriptors, most likely: let some connections end before trying again.
      co_await clock->sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (sessions.size() >= options.maxConnections) {
      SARN_LOG_WARN(kLog, "closing a connection: {} are open already", sessions.size());
      continue;  // `sock` closes here
    }
    auto cred = peerCredentials(sock.native_handle());
    if (!cred || !policy.admits(*cred)) {
      if (cred)
        SARN_LOG_WARN(kLog, "refusing a control connection from uid {} (pid {})", cred->uid, cred->pid);
      else
        SARN_LOG_WARN(kLog, "refusing a control connection whose credentials are unknown");
      continue;
    }
    auto session = std::make_shared<Session>(self, std::move(sock));
    // Inserted before the coroutines start, since closeNow() lowers `open` only for a session it
    // finds in the set.
    sessions.insert(session);
    ++open;
    asio::co_spawn(strand, session->reader(), asio::detached);
    asio::co_spawn(strand, session->writer(), asio::detached);
  }
}

void TunnelControlServer::State::closeAll() {
  if (closed) return;
  closed = true;
  std::error_code ignored;
  acceptor.close(ignored);
  // A copy, because closeNow() erases from `sessions` and would invalidate the loop's iterator.
  auto all = sessions;
  for (const auto& s : all) s->closeNow();
  linux_impl::removePlacedSocket(placed);
  finished = true;
}

// Places the socket and hands its descriptor to the acceptor, but accepts no connection until
// start(). The policy takes its group from the placed socket, so it can be set only after placing.
ControlResult<std::shared_ptr<TunnelControlServer>> TunnelControlServer::listen(
    asio::any_io_executor executor, std::shared_ptr<TunnelControlHandler> handler, Options options) {
  auto state = std::make_shared<State>(std::move(executor), std::move(handler), std::move(options));
  state->clock = state->options.clock ? state->options.clock : rt::steady_clock();
  auto placed = linux_impl::placeListeningSocket(state->options.directory, state->options.socketName);
  if (!placed) return placed.failure();
  state->placed = std::move(placed.value());
  state->policy = PeerPolicy{::geteuid(), state->placed.group};
  std::error_code ec;
  state->acceptor.assign(asio::local::stream_protocol(), state->placed.fd.release(), ec);
  if (ec) {
    linux_impl::removePlacedSocket(state->placed);
    return ControlFailure{std::string(tc::kFailed), "cannot listen on " + state->placed.path.string() + ": " + ec.message()};
  }
  SARN_LOG_INFO(kLog, "listening on {}", state->placed.path.string());
  return std::shared_ptr<TunnelControlServer>(new TunnelControlServer(std::move(state)));
}

TunnelControlServer::TunnelControlServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

TunnelControlServer::~TunnelControlServer() { close(); }

void TunnelControlServer::start() {
  // Repeated calls start a single accept loop, and a call that runs after closing starts none.
  asio::dispatch(state_->strand, [s = state_] {
    if (s->started || s->closed) return;
    s->started = true;
    asio::co_spawn(s->strand, s->acceptLoop(), asio::detached);
  });
}

void TunnelControlServer::publishStatus(std::string identifier, TunnelStatus status) {
  asio::dispatch(state_->strand, [s = state_, identifier = std::move(identifier), status = std::move(status)] {
    if (s->closed) return;
    const json event = tc::statusEvent(IdentifiedStatus{identifier, status});
    for (const auto& session : s->sessions) session->onStatus(identifier, event);
  });
}

void TunnelControlServer::close() {
  // The lambda holds the state, so the destructor can use this too. When called off the strand,
  // the work may still be pending on return; closed() turns true once the sessions are closed and
  // the socket removal has run.
  asio::dispatch(state_->strand, [s = state_] { s->closeAll(); });
}

bool TunnelControlServer::closed() const { return state_->finished.load(); }
const std::filesystem::path& TunnelControlServer::socketPath() const { return state_->placed.path; }
const PeerPolicy& TunnelControlServer::policy() const { return state_->policy; }
std::size_t TunnelControlServer::connections() const { return state_->open.load(); }

}  // namespace sarn::platform
