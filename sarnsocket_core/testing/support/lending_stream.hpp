// A ByteStream that lends what it received (ViewSource), for the tests and fuzz targets of readers
// that take bytes in place.
#pragma once

#include "sarnsocket/byte_stream.hpp"
#include "sarnsocket/error.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace ss::testing {

// Lends what `inner` delivers, at most `chunk` bytes per read, from one buffer it overwrites before
// each read from `inner`: a reader that keeps a lent view past its next read sees garbage. Its
// read_some fails, so a reader must go through the views.
class LendingStream final : public ByteStream, public ViewSource {
 public:
  LendingStream(std::unique_ptr<ByteStream> inner, std::size_t chunk)
      : inner_(std::move(inner)), buf_(std::max<std::size_t>(chunk, 1)) {}

  asio::awaitable<std::span<const std::uint8_t>> read_view(std::size_t max) override {
    if (pos_ == end_) {
      std::fill(buf_.begin(), buf_.end(), 0xEE);
      pos_ = 0;
      end_ = 0;
      auto op = inner_->read_some(buf_);
      end_ = co_await std::move(op);
    }
    const auto view = std::span<const std::uint8_t>(buf_).subspan(pos_, std::min(max, end_ - pos_));
    pos_ += view.size();
    co_return view;
  }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t>) override {
    throw IoError(ErrorKind::Other, "a lending stream is read through its views");
    co_return 0;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override { co_await inner_->write_all(data); }
  asio::awaitable<void> shutdown_write() override { co_await inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ss::testing
