// Arbitrary configuration and profile texts to build, arbitrary hosts to matches: nothing crashes,
// matching agrees with the set's own entries, and the exemptions round-trip through the configuration.
#include <SarnVPNKit/guardian/first_party.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::kit;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Parts split at NUL: configuration, brand hosts (lines), profile, then hosts to match.
  std::vector<std::string> parts;
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const auto cut = rest.find('\0');
    parts.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  std::vector<std::string> brand;
  for (std::string_view b = parts[1]; !b.empty();) {
    const auto nl = b.find('\n');
    brand.emplace_back(b.substr(0, nl));
    b = nl == std::string_view::npos ? std::string_view() : b.substr(nl + 1);
  }
  const auto set = FirstPartySet::build(parts[0], brand, {parts[2], std::nullopt});

  // Every stored name matches itself, but for those that read otherwise when matched: one beginning
  // with "[" (a bracketed literal), an address left once "*." was cut ("*.1.2.3.4"), and one that
  // still begins with "*." after the dots were trimmed ("*..*.x.example").
  auto readsAsName = [](const std::string& name) {
    in_addr a;
    return !name.starts_with('[') && !name.starts_with("*.") && inet_pton(AF_INET, name.c_str(), &a) != 1;
  };
  for (const auto& d : set.domains())
    if (readsAsName(d) && (!set.matches(d) || !set.matches("x." + d))) std::abort();
  for (const auto& h : set.exactHosts())
    if (readsAsName(h) && !set.matches(h)) std::abort();
  for (const auto& a : set.addresses())
    if (!set.matches(a)) std::abort();
  set.matches(text);
  for (const auto& b : brand) set.matches(b);
  // A plain lower-case host takes a shortcut; the general path must agree with it.
  const bool plain = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  if (plain) {
    std::string upper = "http://u@";
    for (char c : rest) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    upper += ":8080/p?q";
    if (set.matches(rest) != set.matches(upper)) std::abort();
  } else {
    set.matches(rest);
  }

  // Adding a set's entries again to its own configuration changes nothing the second time.
  const std::string once = set.withCoreExemptions(parts[0]);
  if (set.withCoreExemptions(once) != once) std::abort();
  FirstPartySet copy = set;
  for (const auto& b : brand) copy.add(b, true, FirstPartySet::Source::brand);
  if (!(copy == set)) std::abort();
  return 0;
}
