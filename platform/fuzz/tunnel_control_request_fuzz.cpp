// The daemon's reading of control-socket bytes: frames, then requests and their operations.
#include <platform/tunnel_control/frame.hpp>
#include <platform/tunnel_control/protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

using namespace sarn::platform::tunnel_control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the read size, so frames also arrive cut at every boundary.
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  FrameDecoder decoder;
  std::vector<std::string> frames;
  bool good = true;
  while (!rest.empty() && good) {
    const auto n = std::min(chunk, rest.size());
    good = decoder.feed(rest.first(n), frames);
    rest = rest.subspan(n);
  }
  for (const auto& f : frames)
    if (f.empty() || f.size() > kMaxFrameBytes) std::abort();
  // The input itself as a payload too, so the JSON readers see it without a header.
  frames.emplace_back(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const auto& f : frames) {
    auto request = parseRequest(f);
    if (!request) continue;
    if (!request->id.is_number_integer() || !request->body.at("op").is_string()) std::abort();
    auto op = parseOperation(*request);
    if (!op) {
      if (op.failure().code.empty()) std::abort();
      (void)serialize(errorReply(request->id, op.failure().code, op.failure().message));
      continue;
    }
    if (auto* save = std::get_if<PrefsSave>(&op.value())) {
      // What is accepted is written back the same way.
      auto again = configurationFromJson(toJson(save->configuration));
      if (!again || !(again.value() == save->configuration)) std::abort();
    }
    if (auto* message = std::get_if<Message>(&op.value())) {
      if (base64Decode(base64Encode(message->data)) != message->data) std::abort();
    }
  }
  return 0;
}
