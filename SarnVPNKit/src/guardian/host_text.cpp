/*
 * Takes a host out of free text and brings addresses and names to a form that can be compared.
 * extractHost() cuts a view out of its input, which has to outlive the result; parseAddress()
 * turns a literal into bytes; canonicalName() and lower() fold the case, with a short loop for
 * ASCII and the Unicode library for the rest. Each function works on its own and keeps no state.
 */
#include "guardian/host_text.hpp"

#include "sarnsocket/text.hpp"

#include <runtime/utf8.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace sarn::kit::hosttext {
namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<std::string_view> extractHost(std::string_view text) {
  // One pass per step, without library searches per character: this runs for every flow.
  text = sarn::utf8::trim_space(text);
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  std::size_t end = 0, at = std::string_view::npos, colons = 0, colon = 0;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '/' || c == '?' || c == '#') break;
    // Overwritten at each "@", so the last one before the path ends the user part: "a@b@host/x@y"
    // gives "host".
    if (c == '@') at = end;
  }
  text = text.substr(0, end);
  if (at != std::string_view::npos) text.remove_prefix(at + 1);
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else {
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == ':' && colons++ == 0) colon = i;
    // One colon splits off a port, while two or more mean a bare IPv6 literal that is kept whole:
    // "host:443" gives "host", and "2001:db8::1" stays.
    if (colons == 1) text = text.substr(0, colon);
  }
  while (!text.empty() && (text.front() == '.' || text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<Address> parseAddress(std::string_view text) {
  // INET6_ADDRSTRLEN bounds every literal inet_pton takes. Only hex digits, dots and colons can
  // make one (a NUL would cut the text short), so names are turned away before inet_pton.
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    if (!ok) return std::nullopt;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address a;
  if (::inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.size = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  a.size = 16;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.size = 4;
  }
  return a;
}

std::string addressText(const std::uint8_t* bytes, std::size_t size) {
  char buf[INET6_ADDRSTRLEN] = {};
  // Any size but 4 is read as an IPv6 address, so bytes must then hold 16.
  if (!::inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes, buf, sizeof buf)) return {};
  return buf;
}

bool canonicalName(std::string_view text, std::string& out) {
  // ASCII (nearly every host): lower-cased, with blanks and colons noted, in one pass.
  bool ascii = true, refused = false;
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    refused |= c == ':' || asciiSpace(c);
    out[i] = c;
  }
  // A non-ASCII byte breaks off the loop with out half filled, so the whole text is folded anew.
  if (!ascii) out = ss::text::unicode_lower(text);
  std::size_t start = 0;
  while (out.compare(start, 2, "*.") == 0) start += 2;
  while (start < out.size() && out[start] == '.') ++start;
  std::size_t end = out.size();
  while (end > start && out[end - 1] == '.') --end;
  // The tail goes first, since erasing the front would shift end. "*.Example.COM." has start 2 and
  // end 13, which leaves "example.com".
  out.erase(end);
  out.erase(0, start);
  if (out.empty()) return false;
  // On false, out may still hold text, so callers must go by the result.
  if (ascii) return !refused;
  return out.find(':') == std::string::npos && !sarn::utf8::has_space(out);
}

std::string lower(std::string_view text) {
  if (!isASCII(text)) return ss::text::unicode_lower(text);
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace sarn::kit::hosttext
