// Every Ask tool over a snapshot made of arbitrary bytes, called with arbitrary arguments. The bytes
// before the first NUL are the arguments (JSON, else a JSON text of those bytes); the rest, split at
// line feeds, fills the snapshot's rows, texts kept as they are (ill-formed UTF-8 included). Whatever
// comes in, every call answers valid UTF-8 and never an empty text.
#include <sarnvpn/ask/ask_tools.hpp>

#include <runtime/utf8.hpp>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using namespace sarn;
using namespace sarn::app;

struct Tokens {
  std::vector<std::string_view> items;
  std::size_t next = 0;
  std::string_view text() { return items.empty() ? std::string_view() : items[next++ % items.size()]; }
  // A number from a token's bytes, negative ones and the extremes included.
  std::int64_t number() {
    const auto t = text();
    std::uint64_t v = 0;
    for (char c : t) v = v * 131 + static_cast<unsigned char>(c);
    if (t.size() == 1) return static_cast<std::int64_t>(v) - 64;
    return static_cast<std::int64_t>(v);
  }
  platform::Date date() { return platform::Date{static_cast<double>(number() % 200000) - 100000}; }
};

MacAskFacts facts(std::string_view bytes) {
  Tokens t;
  for (std::size_t at; (at = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(at + 1)) t.items.push_back(bytes.substr(0, at));
  t.items.push_back(bytes);
  MacAskFacts f;
  const std::size_t rows = t.items.size() / 3 + 1;
  for (std::size_t i = 0; i < rows && i < 40; ++i) {
    MacAskFacts::Host h{.host = std::string(t.text()), .bytes = t.number(), .connections = t.number(), .blocked = t.number()};
    if (i % 2) h.cc = std::string(t.text());
    if (i % 3) h.org = std::string(t.text());
    h.apps = {std::string(t.text()), std::string(t.text())};
    h.flagged = i % 4 == 1;
    f.hosts.push_back(std::move(h));
    f.places.push_back({.cc = std::string(t.text()), .name = std::string(t.text()), .hosts = t.number(),
                        .bytes = t.number(), .connections = t.number(), .blocked = t.number()});
    MacAskFacts::App a{.id = std::string(t.text()), .name = std::string(t.text()), .flows = t.number(),
                       .blocked = t.number(), .policy = std::string(t.text()), .route = std::string(t.text())};
    a.allowHosts = {std::string(t.text())};
    a.denyHosts = {std::string(t.text()), std::string(t.text())};
    f.apps.push_back(std::move(a));
    f.flows.push_back({.app = std::string(t.text()), .host = std::string(t.text()), .port = t.number(), .udp = i % 2 == 0,
                       .verdict = i % 3 ? "block" : std::string(t.text()), .reason = std::string(t.text()), .at = t.date()});
    f.refusedToday.push_back({std::string(t.text()), std::string(t.text()), t.number(), t.date()});
    f.allowList.emplace_back(t.text());
    f.denyList.emplace_back(t.text());
    kit::GuardianScore s;
    s.host = std::string(t.text());
    s.verdict = std::string(t.text());
    if (i % 2) s.label = std::string(t.text());
    if (i % 3) s.service = std::string(t.text());
    s.org = std::string(t.text());
    s.cc = std::string(t.text());
    s.cls = std::string(t.text());
    s.seenBy = i % 5 ? "rare" : "";
    s.ctx = kit::GuardianContext{.reason = std::string(t.text())};
    f.scores.entries.emplace(s.host, std::move(s));
  }
  f.firewallActive = t.number() % 2 == 0;
  f.firewallMode = std::string(t.text());
  f.protectInFirewall = t.number() % 2 == 0;
  f.sinceSecs = t.number();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto cut = all.find('\0');
  const std::string_view argumentsText = all.substr(0, cut);
  auto arguments = nlohmann::json::parse(argumentsText, nullptr, false);
  if (arguments.is_discarded()) arguments = nlohmann::json::object({{"host", utf8::lossy(argumentsText)}, {"app", utf8::lossy(argumentsText)}});
  const MacAskFacts f = facts(cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1));
  const auto now = [] { return platform::Date{1000}; };
  for (const auto& tool : makeAskTools(f, nullptr, now)) {
    const std::string out = tool->call(arguments);
    if (out.empty() || !utf8::valid(out)) std::abort();
  }
  if (!utf8::valid(f.stateLine())) std::abort();
  return 0;
}
