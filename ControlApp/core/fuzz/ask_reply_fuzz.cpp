// Generated content of any shape into the reply and its partial form: never more than five
// findings or three rules, every verdict "allow" or "block", every text valid UTF-8, and what is
// taken reads back the same from its own content.
#include <sarnvpn/ask/ask_reply.hpp>

#include <runtime/utf8.hpp>

#include <cstdlib>
#include <string_view>

using namespace sarn;
using namespace sarn::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const MacAskReply reply = MacAskReply::fromContentText(text);
  if (reply.findings.size() > MacAskReply::kMaxFindings || reply.suggestedRules.size() > MacAskReply::kMaxRules) std::abort();
  if (!utf8::valid(reply.summary)) std::abort();
  for (const auto& f : reply.findings)
    if (!utf8::valid(f)) std::abort();
  for (const auto& r : reply.suggestedRules) {
    if (r.verdict != "allow" && r.verdict != "block") std::abort();
    if (!utf8::valid(r.host) || !utf8::valid(r.why) || (r.app && !utf8::valid(*r.app))) std::abort();
  }
  if (MacAskReply::fromContentText(reply.toContent().dump()) != reply) std::abort();

  const auto content = nlohmann::json::parse(text, nullptr, false);
  const auto partial = MacAskReply::Partial::fromContent(content, "g");
  if (partial.findings && partial.findings->size() > MacAskReply::kMaxFindings) std::abort();
  if (partial.suggestedRules && partial.suggestedRules->size() > MacAskReply::kMaxRules) std::abort();
  (void)partial.toContent().dump();
  return 0;
}
