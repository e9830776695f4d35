/*
 * Holds the client's SOCKS5 protocol steps apart from any I/O. The caller sends the greeting, then
 * passes received bytes to feed() and sends what it returns, until want() is 0. That happens on
 * failure as well as on success, so the state must be checked before the bound address is used.
 */
#include <ProxyExtension/socks_exchange.hpp>

namespace sarn::proxy {

namespace s5 = bridge::socks5;

Socks5ClientExchange::Socks5ClientExchange(std::uint8_t command, std::string_view host, std::uint16_t port)
    : command_(command), target_(s5::target_for_host(host, port)) {}

std::size_t Socks5ClientExchange::want() const {
  if (state_ == State::done || state_ == State::failed) return 0;
  return need_ - in_.size();
}

std::vector<std::uint8_t> Socks5ClientExchange::feed(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  while (!in.empty() && state_ != State::done && state_ != State::failed) {
    // Input may be split anywhere: bytes gather in in_ until need_ is reached.
    const std::size_t take = std::min(in.size(), need_ - in_.size());
    in_.insert(in_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    if (in_.size() < need_) break;
    switch (state_) {
      case State::method:
        if (!s5::method_accepted(in_)) return fail(), out;
        out = s5::request(command_, target_);
        // From here in_ keeps the whole reply, so later values of need_ count from the reply's
        // first byte.
        in_.clear();
        need_ = 4;
        state_ = State::replyHeader;
        break;
      case State::replyHeader:
        if (in_[0] != s5::kVersion || in_[1] != 0) return fail(), out;
        switch (in_[3]) {
          case s5::kAtypV4: need_ = 4 + 4 + 2; break;
          case s5::kAtypV6: need_ = 4 + 16 + 2; break;
          case s5::kAtypDomain: need_ = 5; break;  // the length byte first
          default: return fail(), out;
        }
        state_ = State::replyAddress;
        break;
      case State::replyAddress: {
        // need_ is 5 only on the first pass. A 9-byte name then needs 5 + 9 + 2 = 16 bytes in all,
        // and the next pass parses them.
        if (in_[3] == s5::kAtypDomain && need_ == 5) {
          need_ = 5 + std::size_t{in_[4]} + 2;
          break;
        }
        s5::Reply reply;
        if (s5::parse_reply(in_, reply) != s5::ReplyStatus::ok || reply.length != in_.size()) return fail(), out;
        bound_.isName = reply.bound.ep.addr.family == AF_UNSPEC;
        bound_.host = s5::host_text(reply.bound);
        bound_.port = reply.bound.ep.port;
        state_ = State::done;
        break;
      }
      case State::done:
      case State::failed: break;
    }
  }
  return out;
}

}  // namespace sarn::proxy
