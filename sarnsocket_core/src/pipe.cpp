/*
 * Joins two in-memory byte streams through a pair of fixed-size rings, one per direction, so that
 * each end reads from one and writes to the other. An operation holds the ring's mutex only while
 * it copies bytes and changes flags; on an empty or full ring it drops the lock and parks until
 * the other side changes something. Closing an end gives the peer EOF after the buffered data and
 * makes the peer's writes fail.
 */
#include "sarnsocket/pipe.hpp"

#include "sarnsocket/error.hpp"

#include <runtime/wait_queue.hpp>

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace ss {
namespace {

namespace d = sarn::rt;

// One direction: a ring of `capacity` bytes.
struct Direction {
  // A capacity of 0 becomes 1: the index arithmetic divides by the ring size, and a ring without
  // room would park a writer for good.
  explicit Direction(std::size_t cap) : ring(cap ? cap : 1) {
    readers->mutex = &mutex;
    writers->mutex = &mutex;
  }
  std::mutex mutex;
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  bool writer_done = false;  // half-closed or closed by the writing end: EOF after the data
  bool reader_gone = false;  // closed by the reading end: writes fail
  std::shared_ptr<d::WaitQueue> readers = std::make_shared<d::WaitQueue>();
  std::shared_ptr<d::WaitQueue> writers = std::make_shared<d::WaitQueue>();
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { close(); }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    // The coroutine keeps its own reference, so the ring outlives a PipeEnd that is destroyed
    // while this read is parked.
    auto in = in_;
    if (buffer.empty()) co_return 0;
    for (;;) {
      {
        // Declared before the lock, so it is destroyed after the mutex has been released.
        d::Ready ready;
        std::lock_guard lock(in->mutex);
        if (in->reader_gone) throw IoError(ErrorKind::NotConnected, "pipe closed");
        if (in->size > 0) {
          const std::size_t cap = in->ring.size();
          std::size_t n = std::min(buffer.size(), in->size);
          // The bytes may wrap around the end of the ring. With cap 8, head 6, size 5 and a buffer
          // of 4, two bytes come from 6 and 7 and two from the start; head becomes 2 and size 1.
          const std::size_t first = std::min(n, cap - in->head);
          std::memcpy(buffer.data(), in->ring.data() + in->head, first);
          if (n > first) std::memcpy(buffer.data() + first, in->ring.data(), n - first);
          in->head = (in->head + n) % cap;
          in->size -= n;
          in->writers->wake_all(ready);
          co_return n;
        }
        // Tested after the data, so what was written before the shutdown is still delivered.
        if (in->writer_done) co_return 0;
      }
      auto park = d::async_park(
          in->readers, [in] { return in->size > 0 || in->writer_done || in->reader_gone; }, 0, asio::use_awaitable);
      co_await std::move(park);
    }
  }

  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override {
    auto out = out_;
    std::size_t off = 0;
    while (off < data.size()) {
      {
        d::Ready ready;
        std::lock_guard lock(out->mutex);
        if (out->reader_gone) throw IoError(ErrorKind::BrokenPipe, "pipe reader gone");
        if (out->writer_done) throw IoError(ErrorKind::BrokenPipe, "pipe closed for writing");
        const std::size_t cap = out->ring.size();
        const std::size_t room = cap - out->size;
        if (room > 0) {
          std::size_t n = std::min(room, data.size() - off);
          // Free space starts behind the last unread byte: with cap 8, head 6 and size 5, tail is
          // 11 % 8 = 3 and room is 3.
          const std::size_t tail = (out->head + out->size) % cap;
          const std::size_t first = std::min(n, cap - tail);
          std::memcpy(out->ring.data() + tail, data.data() + off, first);
          if (n > first) std::memcpy(out->ring.data(), data.data() + off + first, n - first);
          out->size += n;
          off += n;
          out->readers->wake_all(ready);
          continue;
        }
      }
      auto park = d::async_park(
          out->writers, [out] { return out->size < out->ring.size() || out->reader_gone || out->writer_done; }, 0,
          asio::use_awaitable);
      co_await std::move(park);
    }
  }

  asio::awaitable<void> shutdown_write() override {
    finish_writing();
    co_return;
  }

  // finish_writing releases the outgoing ring's mutex before the incoming one is taken, so two
  // ends closing at once cannot deadlock. Unread incoming bytes are dropped, and a repeated close
  // only sets the same flags again.
  void close() override {
    finish_writing();
    if (!in_) return;
    d::Ready ready;
    std::lock_guard lock(in_->mutex);
    in_->reader_gone = true;
    in_->size = 0;
    in_->readers->wake_all(ready);
    in_->writers->wake_all(ready);
  }

 private:
  void finish_writing() {
    if (!out_) return;
    d::Ready ready;
    std::lock_guard lock(out_->mutex);
    out_->writer_done = true;
    out_->readers->wake_all(ready);
    out_->writers->wake_all(ready);
  }

  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_pipe(std::size_t capacity) {
  auto ab = std::make_shared<Direction>(capacity);
  auto ba = std::make_shared<Direction>(capacity);
  return {std::make_unique<PipeEnd>(ba, ab), std::make_unique<PipeEnd>(ab, ba)};
}

}  // namespace ss
