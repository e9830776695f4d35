// The client's reading of the daemon's frames: replies, events and their typed bodies.
#include <platform/tunnel_control/frame.hpp>
#include <platform/tunnel_control/protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace sarn::platform::tunnel_control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameDecoder decoder;
  std::vector<std::string> frames;
  decoder.feed(std::span<const std::uint8_t>(data, size), frames);
  frames.emplace_back(reinterpret_cast<const char*>(data), size);
  for (const auto& f : frames) {
    auto incoming = parseIncoming(f);
    if (!incoming) continue;
    if (auto* reply = std::get_if<Reply>(&incoming.value())) {
      if (!reply->ok && reply->failure.code.empty() && !reply->body.contains("error")) std::abort();
      // The shortcut for compact message replies reads what the full parse reads.
      const auto full = parseDocument(f);
      if (!full || *full != reply->body) std::abort();
      // Data that was read is written back to a frame that reads as the same data.
      if (auto read = messageDataFromReply(reply->body); read && read.value()) {
        const auto frame = messageReplyFrame(reply->body["id"], read.value());
        if (!frame) std::abort();
        auto again = parseIncoming(std::string_view(*frame).substr(kFrameHeaderBytes));
        if (!again || !std::holds_alternative<Reply>(again.value()) ||
            messageDataFromReply(std::get<Reply>(again.value()).body).value() != read.value())
          std::abort();
      }
      (void)configurationsFromReply(reply->body);
      (void)configurationFromReply(reply->body);
      (void)statusesFromReply(reply->body);
      (void)statusFromJson(reply->body);
      (void)messageDataFromReply(reply->body);
    } else if (auto* event = std::get_if<StatusEventFrame>(&incoming.value())) {
      // An accepted status reads back as itself.
      auto again = parseIncoming(serialize(statusEvent(event->status)));
      if (!again || !std::holds_alternative<StatusEventFrame>(again.value()) ||
          !(std::get<StatusEventFrame>(again.value()).status == event->status))
        std::abort();
    }
  }
  return 0;
}
