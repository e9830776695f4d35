#include "sarnsocket/byte_stream.hpp"

#include "sarnsocket/error.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <limits>
#include <optional>

#include <runtime/unique_fd.hpp>

namespace ss {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// asio's transfer_all hands the kernel at most 64 KiB per send: a carrier frame of 65537 bytes then
// leaves as two sends and a one-byte segment. The whole rest of the buffer goes in each send.
constexpr auto kWholeBuffer = [](const std::error_code& ec, std::size_t) -> std::size_t {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
};

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  ~TcpStream() override { close(); }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw io_error(ec);
    co_return n;
  }

  asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kWholeBuffer, kTuple);
    if (ec) throw io_error(ec);
  }

  asio::awaitable<void> shutdown_write() override {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) throw io_error(ec);
    co_return;
  }

  void close() override {
    std::error_code ec;
    socket_.close(ec);
  }

  // The descriptor registered with the reactor of the context behind `ex`; none when closed.
  std::optional<asio::ip::tcp::socket> move_to(const asio::any_io_executor& ex) {
    std::error_code ec;
    const auto local = socket_.local_endpoint(ec);
    if (ec) return std::nullopt;
    sarn::UniqueFd fd(socket_.release(ec));
    if (ec) return std::nullopt;
    asio::ip::tcp::socket moved(ex);
    moved.assign(local.protocol(), fd.get(), ec);
    if (ec) throw io_error(ec);
    (void)fd.release();  // the moved socket owns it now
    return moved;
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

asio::awaitable<void> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const auto n = co_await stream.read_some(buffer.subspan(got));
    if (n == 0) throw IoError(ErrorKind::UnexpectedEof, "early eof");
    got += n;
  }
}

std::unique_ptr<ByteStream> make_tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

std::unique_ptr<ByteStream> move_tcp_stream(std::unique_ptr<ByteStream> stream, const asio::any_io_executor& ex) {
  auto* tcp = dynamic_cast<TcpStream*>(stream.get());
  if (!tcp) return stream;
  auto moved = tcp->move_to(ex);
  if (!moved) return stream;
  return std::make_unique<TcpStream>(std::move(*moved));
}

}  // namespace ss
