#include "sarnsocket/noise.hpp"

#include "noise_detail.hpp"
#include "sarnsocket/error.hpp"

#include <runtime/wait_queue.hpp>

#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace ss::noise {

// ---- stream ----

namespace {

// What a pipeline task ends with, kept for the stream's next caller.
IoError as_io_error(const std::exception& e) {
  if (const auto* io = dynamic_cast<const IoError*>(&e)) return *io;
  return IoError(ErrorKind::Other, e.what());
}

// Room for several whole frames, so one read from the socket usually brings many (see
// set_receive_frames).
constexpr std::size_t kReceiveFrames = 4;
// A read shorter than one whole frame: the connection is not busy.
constexpr std::size_t kQuietRead = 2 + kMaxFrame;
// Frames a pipelined read takes off the connection ahead of the reader: the bound on what a carrier
// holds for a slow reader (at most 4 MiB).
constexpr std::size_t kReadAheadFrames = 64;
// One read of the read-ahead task: room for many whole frames, enough for every worker.
constexpr std::size_t kReadAheadStage = 16 * (2 + kMaxFrame);
// Frames a pipelined write accepts ahead of the connection before writes wait (at most 4 MiB).
constexpr std::size_t kSealAheadFrames = 64;
// Frames up to this size with nothing else on its way are sealed or opened on the calling thread:
// a hand-over to a worker would cost more than the crypto.
constexpr std::size_t kLoneFrame = 16384 + 64;

// Parks the calling task unless `done()` holds (checked under the queue's mutex); any wake ends the
// wait, so callers check again. While it is parked, `waiter` holds its executor as outstanding work:
// only a worker may end the wait, and a worker that wakes it keeps a copy until its hand-over has
// returned, so the context can neither run out of work nor go away under that hand-over.
template <typename Pred>
asio::awaitable<void> park_for_workers(std::shared_ptr<sarn::rt::WaitQueue> q, asio::any_io_executor& waiter,
                                       Pred done) {
  const auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(*q->mutex);
    waiter = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  }
  std::exception_ptr failure;
  try {
    co_await sarn::rt::async_park(q, std::move(done), 0, asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(*q->mutex);
    waiter = asio::any_io_executor();
  }
  if (failure) std::rethrow_exception(failure);
}

// Under the pipeline's lock, once the workers finished frame `f`: whether to wake the task parked on
// the frames (it takes every finished frame at the front in one go). Not while an earlier frame is
// still out (the one that finishes last wakes it), nor while the next unfinished frame is already
// with a worker: that worker wakes the task once, for the longer run, a frame's crypto later.
template <typename Frames, typename Frame, typename Done>
bool wake_for_run(const Frames& frames, const Frame* f, Done done) {
  auto it = frames.begin();
  for (; it != frames.end() && it->get() != f; ++it)
    if (!done(**it)) return false;
  if (it == frames.end()) return true;
  for (++it; it != frames.end(); ++it)
    if (!done(**it)) return !(*it)->started.load(std::memory_order_relaxed);
  return true;
}

const char* open_failure_text(detail::Opened opened) {
  switch (opened) {
    case detail::Opened::Short: return "noise decrypt: message shorter than its authentication tag";
    case detail::Opened::Forged: return "noise decrypt: authentication failed";
    default: return "noise decrypt: decryption failed";
  }
}
}  // namespace

// Frames taken off the connection and handed to the workers, in nonce order. One read-ahead task
// at a time fills it (started again by the reader when it stopped for room).
struct NoiseStream::ReadAhead {
  struct Frame {
    std::unique_ptr<std::uint8_t[]> body{new std::uint8_t[kMaxFrame]};
    std::size_t size = 0;  // ciphertext bytes
    std::uint64_t nonce = 0;
    bool done = false;
    std::atomic<bool> started{false};  // a worker is opening it (set without the lock)
    detail::Opened opened = detail::Opened::Failed;
  };

  ReadAhead() { ready->mutex = &mu; }
  ~ReadAhead() { OPENSSL_cleanse(key.data(), key.size()); }

  std::mutex mu;
  std::shared_ptr<sarn::rt::WaitQueue> ready = std::make_shared<sarn::rt::WaitQueue>();  // the reader
  std::deque<std::unique_ptr<Frame>> frames;  // received, not yet handed out
  std::vector<std::unique_ptr<Frame>> spare;
  std::unique_ptr<Frame> current;  // the frame whose plaintext the reader holds
  bool running = false;            // a read-ahead task is on its way
  bool ended = false;              // the connection ended (`partial`: inside a frame)
  bool partial = false;
  bool stopped = false;  // the stream is gone or failed: no more reading
  std::optional<IoError> error;
  std::uint64_t done_early = 0;  // frames opened while an earlier one was still being opened
  asio::any_io_executor waiter;   // the parked reader's, as outstanding work
  std::array<std::uint8_t, 32> key{};
  std::uint64_t next_nonce = 0;
  std::shared_ptr<ByteStream> io;
  CryptoWorkers* workers = nullptr;
  // Received bytes not yet cut into frames; touched only by the running task.
  std::unique_ptr<std::uint8_t[]> stage{new std::uint8_t[kReadAheadStage]};
  std::size_t stage_pos = 0;
  std::size_t stage_end = 0;

  // Under mu: a frame to fill, from the spares when there is one.
  std::unique_ptr<Frame> take_frame() {
    if (spare.empty()) return std::make_unique<Frame>();
    auto f = std::move(spare.back());
    spare.pop_back();
    f->done = false;
    f->started.store(false, std::memory_order_relaxed);
    return f;
  }
};

namespace {

using ReadAhead = NoiseStream::ReadAhead;

void finish_open(ReadAhead& ra, ReadAhead::Frame& f, detail::Opened opened) {
  asio::any_io_executor hold;  // goes last: after the wake-up's hand-over has returned
  sarn::rt::Ready ready;
  std::lock_guard lock(ra.mu);
  hold = ra.waiter;
  f.opened = opened;
  f.done = true;
  if (ra.frames.empty()) return;
  if (ra.frames.front().get() != &f && !ra.frames.front()->done) ++ra.done_early;
  if (wake_for_run(ra.frames, &f, [](const ReadAhead::Frame& g) { return g.done; })) ra.ready->wake_all(ready);
}

// Reads from the connection and cuts what arrived into frames until kReadAheadFrames are waiting,
// the connection ends or fails, or the stream stops. A lone frame is opened here; more go to the
// workers, each with the next nonce.
asio::awaitable<void> read_ahead(std::shared_ptr<ReadAhead> ra) {
  // Marks the task gone however it ends, so the reader can start another or see the end.
  struct Running {
    ReadAhead& ra;
    ~Running() {
      sarn::rt::Ready ready;
      std::lock_guard lock(ra.mu);
      ra.running = false;
      ra.ready->wake_all(ready);
    }
  } running{*ra};
  std::vector<ReadAhead::Frame*> fresh;
  std::vector<std::function<void()>> jobs;
  for (;;) {
    {
      std::lock_guard lock(ra->mu);
      if (ra->stopped || ra->frames.size() >= kReadAheadFrames) co_return;
    }
    if (ra->stage_pos > 0) {
      std::memmove(ra->stage.get(), ra->stage.get() + ra->stage_pos, ra->stage_end - ra->stage_pos);
      ra->stage_end -= ra->stage_pos;
      ra->stage_pos = 0;
    }
    std::size_t n = 0;
    try {
      n = co_await ra->io->read_some({ra->stage.get() + ra->stage_end, kReadAheadStage - ra->stage_end});
    } catch (const std::exception& e) {
      std::lock_guard lock(ra->mu);
      ra->error = as_io_error(e);
      co_return;
    }
    if (n == 0) {
      std::lock_guard lock(ra->mu);
      ra->ended = true;
      ra->partial = ra->stage_end > ra->stage_pos;
      co_return;
    }
    ra->stage_end += n;
    fresh.clear();
    bool lone = false;
    {
      sarn::rt::Ready ready;
      std::lock_guard lock(ra->mu);
      const bool queue_empty = ra->frames.empty();
      while (ra->stage_end - ra->stage_pos >= 2) {
        const std::uint8_t* at = ra->stage.get() + ra->stage_pos;
        const std::size_t len = (std::size_t{at[0]} << 8) | at[1];
        if (ra->stage_end - ra->stage_pos < 2 + len) break;
        auto f = ra->take_frame();
        std::memcpy(f->body.get(), at + 2, len);
        f->size = len;
        f->nonce = ra->next_nonce++;
        fresh.push_back(f.get());
        ra->frames.push_back(std::move(f));
        ra->stage_pos += 2 + len;
      }
      lone = queue_empty && fresh.size() == 1 && fresh.front()->size <= kLoneFrame;
    }
    if (lone) {
      // Nothing else on its way: the short path, on this thread.
      auto& f = *fresh.front();
      finish_open(*ra, f, detail::open(detail::worker_contexts().dec, ra->key.data(), f.nonce, {}, {f.body.get(), f.size},
                                       f.body.get()));
      continue;
    }
    jobs.clear();
    for (auto* f : fresh) {
      jobs.emplace_back([ra, f] {
        f->started.store(true, std::memory_order_relaxed);
        const auto opened =
            detail::open(detail::worker_contexts().dec, ra->key.data(), f->nonce, {}, {f->body.get(), f->size}, f->body.get());
        if (opened != detail::Opened::Ok) ERR_clear_error();
        finish_open(*ra, *f, opened);
      });
    }
    ra->workers->post(jobs);
  }
}

}  // namespace

// Frames of pipelined writes, in nonce order: sealed in place by the workers, written by one writer
// task at a time (started by a write when none runs) as soon as the first of them is sealed.
struct NoiseStream::SealLane {
  // Each frame is sealed in its nonce's slot of one arena (at most kSealAheadFrames are accepted
  // and not yet written, so the slot is free): full frames of consecutive nonces lie back to back
  // and leave in one write.
  static constexpr std::size_t kSlot = 2 + kMaxFrame;
  struct Frame {
    std::uint8_t* wire = nullptr;  // length, then body: the slot of its nonce
    std::size_t size = 0;          // of the body
    std::uint64_t nonce = 0;
    int state = 0;                     // 0 being sealed, 1 sealed, 2 failed
    std::atomic<bool> started{false};  // a worker is sealing it (set without the lock)
  };

  SealLane() {
    ready->mutex = &mu;
    room->mutex = &mu;
  }
  ~SealLane() { OPENSSL_cleanse(key.data(), key.size()); }

  std::mutex mu;
  std::shared_ptr<sarn::rt::WaitQueue> ready = std::make_shared<sarn::rt::WaitQueue>();  // the writer task
  std::shared_ptr<sarn::rt::WaitQueue> room = std::make_shared<sarn::rt::WaitQueue>();   // writes and flushes
  std::deque<std::unique_ptr<Frame>> frames;  // accepted, not yet written
  std::vector<std::unique_ptr<Frame>> spare;
  bool running = false;  // a writer task is on its way
  std::optional<IoError> error;
  std::uint64_t done_early = 0;  // frames sealed while an earlier one was still being sealed
  asio::any_io_executor waiter;   // the parked writer task's, as outstanding work
  std::array<std::uint8_t, 32> key{};
  std::shared_ptr<ByteStream> io;
  std::unique_ptr<std::uint8_t[]> arena{new std::uint8_t[kSealAheadFrames * kSlot]};

  // Under mu: a frame for `nonce`, in its slot.
  std::unique_ptr<Frame> take_frame(std::uint64_t nonce) {
    std::unique_ptr<Frame> f;
    if (spare.empty()) {
      f = std::make_unique<Frame>();
    } else {
      f = std::move(spare.back());
      spare.pop_back();
    }
    f->state = 0;
    f->started.store(false, std::memory_order_relaxed);
    f->nonce = nonce;
    f->wire = arena.get() + (nonce % kSealAheadFrames) * kSlot;
    return f;
  }
};

namespace {

using SealLane = NoiseStream::SealLane;

// Writes the sealed frames in order until none is left; a frame that cannot be sealed, or a failed
// write, ends the connection (the frames after it must never leave) and fails later writes.
asio::awaitable<void> write_sealed(std::shared_ptr<SealLane> lane) {
  // Gives up the writer's role however the task ends; a write that comes after sees no writer and
  // starts one.
  struct Running {
    SealLane& lane;
    bool held = true;
    ~Running() {
      if (!held) return;
      sarn::rt::Ready ready;
      std::lock_guard lock(lane.mu);
      lane.running = false;
      lane.room->wake_all(ready);
    }
  } running{*lane};
  std::vector<SealLane::Frame*> run;
  for (;;) {
    run.clear();
    bool failed = false;
    {
      sarn::rt::Ready ready;
      std::lock_guard lock(lane->mu);
      if (lane->frames.empty() || lane->error) {
        lane->running = running.held = false;
        lane->room->wake_all(ready);
        co_return;
      }
      for (auto& f : lane->frames) {
        if (f->state != 1) {
          failed = run.empty() && f->state == 2;
          break;
        }
        run.push_back(f.get());
      }
    }
    if (failed) {
      lane->io->close();
      std::lock_guard lock(lane->mu);
      lane->error = IoError(ErrorKind::Other, "noise encrypt: encryption failed");
      co_return;
    }
    if (run.empty()) {
      co_await park_for_workers(lane->ready, lane->waiter, [&l = *lane] { return l.frames.front()->state != 0; });
      continue;
    }
    try {
      // Frames that lie back to back in the arena leave together.
      for (std::size_t k = 0; k < run.size();) {
        const std::uint8_t* start = run[k]->wire;
        std::size_t len = 2 + run[k]->size;
        for (++k; k < run.size() && run[k]->wire == start + len; ++k) len += 2 + run[k]->size;
        co_await lane->io->write_all({start, len});
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(lane->mu);
      lane->error = as_io_error(e);
      co_return;
    }
    sarn::rt::Ready ready;
    std::lock_guard lock(lane->mu);
    for (std::size_t i = 0; i < run.size(); ++i) {
      lane->spare.push_back(std::move(lane->frames.front()));
      lane->frames.pop_front();
    }
    lane->room->wake_all(ready);
  }
}

}  // namespace

NoiseStream::NoiseStream(std::unique_ptr<ByteStream> io, NoiseSession session)
    : io_(std::move(io)), session_(std::move(session)) {}

NoiseStream::~NoiseStream() {
  if (ahead_) {
    bool reading = false;
    {
      std::lock_guard lock(ahead_->mu);
      ahead_->stopped = true;
      reading = ahead_->running;
    }
    // A task still waiting on the connection holds it: closing ends that wait.
    if (reading) io_->close();
  }
}

asio::awaitable<bool> NoiseStream::fill(std::size_t need, bool& partial) {
  if (in_.empty()) {
    in_size_ = (receive_frames_ ? receive_frames_ : kReceiveFrames) * (2 + kMaxFrame);
    in_ = PageBuffer(in_size_);
  }
  while (in_end_ - in_pos_ < need) {
    if (in_pos_ == in_end_) {
      // Nothing waits: reads start at the front again, so a quiet carrier touches few pages. A
      // short read after the buffer filled further means the burst is over: the pages past one
      // frame go back to the system (a carrier may sit idle for hours after a download).
      in_pos_ = in_end_ = 0;
      if (last_read_ < kQuietRead && in_touched_ > kQuietRead) {
        in_.discard_from(kQuietRead);
        in_touched_ = kQuietRead;
      }
    } else if (in_size_ - in_pos_ < need) {
      std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
      in_end_ -= in_pos_;
      in_pos_ = 0;
    }
    const auto n = co_await io_->read_some({in_.data() + in_end_, in_size_ - in_end_});
    if (n == 0) {
      partial = in_end_ > in_pos_;
      co_return false;
    }
    in_end_ += n;
    last_read_ = n;
    in_touched_ = std::max(in_touched_, in_end_);
  }
  co_return true;
}

asio::awaitable<std::optional<std::span<const std::uint8_t>>> NoiseStream::next_message() {
  if (failed_) throw IoError(ErrorKind::InvalidData, "noise decrypt: stream failed earlier");
  plain_ = {};
  if (workers_ != nullptr && workers_->threads() > 0 && session_.recv_->has_key()) {
    auto next = next_pipelined();
    co_return co_await std::move(next);
  }
  bool partial = false;
  // A clean end of stream may only come between frames.
  if (!co_await fill(2, partial)) {
    if (!partial) co_return std::nullopt;
    throw IoError(ErrorKind::UnexpectedEof, "early eof");
  }
  const std::size_t n = (std::size_t{in_.data()[in_pos_]} << 8) | in_.data()[in_pos_ + 1];
  if (!co_await fill(2 + n, partial)) throw IoError(ErrorKind::UnexpectedEof, "early eof");
  std::uint8_t* frame = in_.data() + in_pos_ + 2;
  in_pos_ += 2 + n;
  std::size_t len = 0;
  try {
    len = session_.decrypt_into({frame, n}, {frame, n});  // in place
  } catch (...) {
    failed_ = true;
    throw;
  }
  co_return std::span<const std::uint8_t>(frame, len);
}

asio::awaitable<std::optional<std::span<const std::uint8_t>>> NoiseStream::next_pipelined() {
  if (!ahead_) {
    ahead_ = std::make_shared<ReadAhead>();
    const auto& key = session_.recv_->key();
    std::copy(key.begin(), key.end(), ahead_->key.begin());
    ahead_->next_nonce = session_.recv_->nonce();
    ahead_->io = io_;
    ahead_->workers = workers_;
    // Bytes an earlier read took off the connection are the first to cut into frames.
    if (in_end_ > in_pos_) {
      std::memcpy(ahead_->stage.get(), in_.data() + in_pos_, in_end_ - in_pos_);
      ahead_->stage_end = in_end_ - in_pos_;
      in_pos_ = in_end_ = 0;
    }
  }
  ReadAhead& ra = *ahead_;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    bool start = false;
    std::optional<std::span<const std::uint8_t>> message;
    {
      std::lock_guard lock(ra.mu);
      if (ra.current) ra.spare.push_back(std::move(ra.current));
      if (!ra.frames.empty() && ra.frames.front()->done) {
        auto f = std::move(ra.frames.front());
        ra.frames.pop_front();
        if (f->opened != detail::Opened::Ok) {
          failed_ = true;
          ra.stopped = true;
          // Frames after the failed one are never handed out: wipe what the workers opened.
          for (auto& later : ra.frames)
            if (later->done) OPENSSL_cleanse(later->body.get(), later->size);
          throw IoError(ErrorKind::Other, open_failure_text(f->opened));
        }
        session_.recv_->advance(1);
        ra.current = std::move(f);
        message = std::span<const std::uint8_t>(ra.current->body.get(), ra.current->size - kTagLen);
      } else if (ra.frames.empty() && ra.error) {
        throw IoError(*ra.error);
      } else if (ra.frames.empty() && ra.ended) {
        if (ra.partial) throw IoError(ErrorKind::UnexpectedEof, "early eof");
        co_return std::nullopt;
      }
      // The read-ahead task stops when enough frames wait; it starts again once half of them are out.
      if (!ra.running && !ra.ended && !ra.error && ra.frames.size() < kReadAheadFrames / 2) start = ra.running = true;
    }
    if (start) asio::co_spawn(ex, read_ahead(ahead_), asio::detached);
    if (message) co_return message;
    co_await park_for_workers(ra.ready, ra.waiter, [&ra] {
      return ra.frames.empty() ? (ra.ended || ra.error || !ra.running) : ra.frames.front()->done;
    });
  }
}

asio::awaitable<Bytes> NoiseStream::read_message() {
  auto next = next_message();
  const auto message = co_await std::move(next);
  if (!message) throw IoError(ErrorKind::UnexpectedEof, "early eof");
  co_return Bytes(message->begin(), message->end());
}

asio::awaitable<std::size_t> NoiseStream::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  auto op = read_view(buffer.size());
  const auto view = co_await std::move(op);
  if (!view.empty()) std::memcpy(buffer.data(), view.data(), view.size());
  co_return view.size();
}

asio::awaitable<std::span<const std::uint8_t>> NoiseStream::read_view(std::size_t max) {
  if (max == 0) co_return std::span<const std::uint8_t>{};
  while (plain_.empty()) {
    auto next = next_message();
    const auto message = co_await std::move(next);
    if (!message) co_return std::span<const std::uint8_t>{};
    plain_ = *message;
  }
  const auto view = plain_.first(std::min(max, plain_.size()));
  plain_ = plain_.subspan(view.size());
  co_return view;
}

asio::awaitable<void> NoiseStream::write_message(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxPlaintext) throw IoError(ErrorKind::InvalidInput, "plaintext exceeds one Noise frame");
  co_await write_frames(plaintext);
}

asio::awaitable<void> NoiseStream::write_all(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return;
  co_await write_frames(data);
}

asio::awaitable<void> NoiseStream::write_frames(std::span<const std::uint8_t> data) {
  // Every chunk becomes one frame (an empty text one empty message).
  const std::size_t chunks = data.empty() ? 1 : (data.size() + kMaxPlaintext - 1) / kMaxPlaintext;
  if (workers_ != nullptr && workers_->threads() > 0 && session_.send_->has_key()) {
    bool queued = false;
    if (seal_) {
      std::lock_guard lock(seal_->mu);
      queued = !seal_->frames.empty() || seal_->running;
    }
    // A lone small frame with nothing queued is sealed and written here, without a hand-over.
    if (queued || chunks > 1 || data.size() > kLoneFrame) {
      co_await write_pipelined(data, chunks);
      co_return;
    }
  }
  // A lone frame (or no workers): sealed here, and all frames leave in one write.
  out_.resize(data.size() + chunks * (2 + kTagLen));
  std::size_t at = 0;
  std::size_t off = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    const auto chunk = data.subspan(off, std::min(kMaxPlaintext, data.size() - off));
    const std::size_t n = session_.encrypt_into(chunk, {out_.data() + at + 2, chunk.size() + kTagLen});
    out_[at] = static_cast<std::uint8_t>(n >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(n);
    at += 2 + n;
    off += chunk.size();
  }
  co_await io_->write_all({out_.data(), at});
}

asio::awaitable<void> NoiseStream::write_pipelined(std::span<const std::uint8_t> data, std::size_t chunks) {
  detail::CipherState& send = *session_.send_;
  if (!seal_) {
    seal_ = std::make_shared<SealLane>();
    const auto& key = send.key();
    std::copy(key.begin(), key.end(), seal_->key.begin());
    seal_->io = io_;
  }
  SealLane& lane = *seal_;
  const auto ex = co_await asio::this_coro::executor;
  // The frames of this write go to the workers together, before any wait and at the end.
  std::vector<std::function<void()>> jobs;
  jobs.reserve(std::min(chunks, kSealAheadFrames));
  bool start = false;
  std::size_t off = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    const auto plain = data.subspan(off, std::min(kMaxPlaintext, data.size() - off));
    off += plain.size();
    SealLane::Frame* f = nullptr;
    for (;;) {
      {
        std::lock_guard lock(lane.mu);
        if (lane.error) throw IoError(*lane.error);
        if (lane.frames.size() < kSealAheadFrames) {
          if (!send.nonces_left(1)) throw IoError(ErrorKind::Other, "noise encrypt: nonce exhausted");
          auto fresh = lane.take_frame(send.nonce());
          fresh->size = plain.size() + kTagLen;
          send.advance(1);  // nonces are taken in order, here
          f = fresh.get();
          lane.frames.push_back(std::move(fresh));
          if (!lane.running) start = lane.running = true;
          break;
        }
      }
      workers_->post(jobs);
      if (start) asio::co_spawn(ex, write_sealed(seal_), asio::detached);
      start = false;
      // The writer is behind by kSealAheadFrames: wait for it (back-pressure).
      co_await sarn::rt::async_park(
          lane.room, [&lane] { return lane.frames.size() < kSealAheadFrames || lane.error; }, 0, asio::use_awaitable);
    }
    f->wire[0] = static_cast<std::uint8_t>(f->size >> 8);
    f->wire[1] = static_cast<std::uint8_t>(f->size);
    std::memcpy(f->wire + 2, plain.data(), plain.size());
    jobs.emplace_back([seal = seal_, f] {
      f->started.store(true, std::memory_order_relaxed);
      std::size_t written = 0;
      const bool ok = detail::seal(detail::worker_contexts().enc, seal->key.data(), f->nonce, {},
                                   {f->wire + 2, f->size - kTagLen}, f->wire + 2, written);
      if (!ok) ERR_clear_error();
      asio::any_io_executor hold;  // goes last: after the wake-up's hand-over has returned
      sarn::rt::Ready ready;
      std::lock_guard lock(seal->mu);
      hold = seal->waiter;
      f->state = ok ? 1 : 2;
      if (seal->frames.front().get() != f && seal->frames.front()->state == 0) ++seal->done_early;
      if (wake_for_run(seal->frames, f, [](const SealLane::Frame& g) { return g.state != 0; })) seal->ready->wake_all(ready);
    });
  }
  workers_->post(jobs);
  if (start) asio::co_spawn(ex, write_sealed(seal_), asio::detached);
}

std::uint64_t NoiseStream::frames_done_early() const {
  std::uint64_t n = 0;
  if (seal_) {
    std::lock_guard lock(seal_->mu);
    n += seal_->done_early;
  }
  if (ahead_) {
    std::lock_guard lock(ahead_->mu);
    n += ahead_->done_early;
  }
  return n;
}

asio::awaitable<void> NoiseStream::flush() {
  if (!seal_) co_return;
  SealLane& lane = *seal_;
  for (;;) {
    {
      std::lock_guard lock(lane.mu);
      if (lane.error) throw IoError(*lane.error);
      if (lane.frames.empty() && !lane.running) co_return;
    }
    // Woken by the writer task, which holds the context's work while it waits for the workers.
    co_await sarn::rt::async_park(
        lane.room, [&lane] { return (lane.frames.empty() && !lane.running) || lane.error; }, 0, asio::use_awaitable);
  }
}

asio::awaitable<void> NoiseStream::shutdown_write() {
  co_await flush();
  co_await io_->shutdown_write();
}

void NoiseStream::close() { io_->close(); }
}  // namespace ss::noise
