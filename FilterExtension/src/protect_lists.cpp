/*
 * Turns the enabled block lists into lookup tables and answers whether a host or address is on
 * one. build reads the catalogues, loads each list's body, unpacks it if needed and passes the
 * text to addEntries, which fills the name table or the network ranges. match then tries the host
 * and its parent domains before the address, and returns the list's name. Both sides use the same
 * address parser and the same masking, so stored ranges and looked-up addresses compare equal.
 * stamp describes the inputs, so a change to them can be noticed without reading the bodies.
 */
#include <FilterExtension/protect_lists.hpp>

#include <SarnVPNKit/guardian/profile_store.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/property_list.hpp>
#include <runtime/utf8.hpp>
#include <runtime/log.hpp>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>

namespace sarn::filter {
namespace {

using json = nlohmann::json;

constexpr std::string_view kLog = "com.sarnvpn.filter";

// Names that hosts files define for the machine itself; addEntries skips them so that a list in
// that form does not block localhost.
constexpr std::string_view kHostsFileNames[] = {
    "localhost",       "localhost.localdomain", "local",          "broadcasthost", "ip6-localhost", "ip6-loopback",
    "ip6-localnet",    "ip6-mcastprefix",       "ip6-allnodes",   "ip6-allrouters", "ip6-allhosts", "0.0.0.0"};

// Catalogue data is small; anything nested deeper than this is not a profile and is dropped while
// parsing, so no document can make the tree (and its destruction) arbitrarily deep.
constexpr int kMaxJsonDepth = 16;

// Parses without exceptions: broken input comes back as a discarded value and becomes nullopt.
std::optional<json> parseJson(std::span<const std::uint8_t> data) {
  auto doc = json::parse(data.begin(), data.end(), [](int depth, json::parse_event_t, json&) { return depth <= kMaxJsonDepth; },
                         false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// What build needs from a catalogue entry: the name to show and the kind that decides how the body
// is read.
struct Profile {
  std::string name;
  std::string kind;
};

// Entries without a string id are skipped. A missing name falls back to the id and a missing kind
// to "domains". An id already in `into` is overwritten, so the catalogue read last wins.
void readCatalogue(const json& profiles, std::map<std::string, Profile, std::less<>>& into) {
  if (!profiles.is_array()) return;
  for (const auto& p : profiles) {
    if (!p.is_object()) continue;
    const auto id = p.find("id");
    if (id == p.end() || !id->is_string()) continue;
    const auto name = p.find("name");
    const auto kind = p.find("kind");
    into[id->get<std::string>()] = Profile{name != p.end() && name->is_string() ? name->get<std::string>() : id->get<std::string>(),
                                           kind != p.end() && kind->is_string() ? kind->get<std::string>() : "domains"};
  }
}

// `tooLarge` separates a body over the limit, which the caller logs, from one that can't be read,
// which it skips silently.
std::optional<std::string> readFile(const std::filesystem::path& path, bool& tooLarge) {
  tooLarge = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  // A plain body past the limit is as unusable as an inflated one.
  if (size > ProtectLists::kMaxBodyBytes) {
    tooLarge = true;
    return std::nullopt;
  }
  std::string data(size, '\0');
  if (!in.read(data.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return data;
}

// Leaves bytes outside A-Z alone and does not depend on the locale, so UTF-8 sequences survive.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls `line` for every line of `text`: split at LF, VT, FF, CR, NEL, LS and PS; empty ones dropped.
template <typename F>
void forEachLine(std::string_view text, F&& line) {
  std::size_t start = 0, i = 0;
  const auto emit = [&](std::size_t end) {
    if (end > start) line(text.substr(start, end - start));
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // NEL takes two bytes in UTF-8, LS and PS three, so the scan must step over the whole
    // sequence. CR LF counts as two breaks, and the empty line between them is dropped by emit.
    std::size_t breakLength = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') breakLength = 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) breakLength = 2;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      breakLength = 3;
    if (breakLength) {
      emit(i);
      i += breakLength;
      start = i;
    } else {
      ++i;
    }
  }
  emit(text.size());
}

// Clears the bits past the prefix, so addresses in one range give the same Net. With prefix 20,
// byte 2 keeps 20 - 16 = 4 bits: 0xFF00 >> 4 ends in 0xF0. Bytes wholly past the prefix get keep 0
// and become zero.
ProtectLists::Net masked(const std::uint8_t* bytes, std::size_t size, int prefix) {
  ProtectLists::Net net;
  net.size = static_cast<std::uint8_t>(size);
  net.len = prefix;
  for (std::size_t i = 0; i < size; ++i) {
    const int keep = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
    net.bytes[i] = static_cast<std::uint8_t>(bytes[i] & (0xFF00 >> keep));
  }
  return net;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Dotted-quad IPv4 exactly as inet_pton takes it (four parts, each 0-255 without a leading
// zero), without the copy and the call: most literals the filter sees are IPv4.
std::size_t parseIPv4(std::string_view text, std::uint8_t out[16]) {
  std::size_t parts = 0;
  unsigned value = 0;
  bool digits = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // A second digit after a leading zero is refused: "0" passes, "01" does not.
      if (digits && value == 0) return 0;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return 0;
      if (!digits) {
        if (++parts > 4) return 0;
        digits = true;
      }
    } else if (c == '.' && digits && parts < 4) {
      out[parts - 1] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = false;
    } else {
      return 0;
    }
  }
  // Refuses too few parts and a trailing dot; the last part has no dot after it, so it is stored
  // below.
  if (parts != 4 || !digits) return 0;
  out[3] = static_cast<std::uint8_t>(value);
  return 4;
}

// 4 or 16 with the address in `out`, or 0. Names are turned away before the conversion: they
// hold letters past "f" (or nothing but hex digits and no ":" or ".") and this runs per line.
std::size_t parseAddress(std::string_view text, std::uint8_t out[16]) {
  // Brackets go before the zone, so "[fe80::1%eth0]" is reduced to "fe80::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  // 45 characters is the longest textual IPv6 address; with the closing zero it just fills the
  // buffer below.
  if (text.empty() || text.size() > 45) return 0;
  // Every IPv6 form holds a ":"; without one only IPv4 is left.
  if (text.find(':') == std::string_view::npos) return parseIPv4(text, out);
  char buffer[46];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') return 0;
    buffer[i] = c;
  }
  buffer[text.size()] = '\0';
  if (::inet_pton(AF_INET, buffer, out) == 1) return 4;
  if (::inet_pton(AF_INET6, buffer, out) == 1) return 16;
  return 0;
}

bool isAddress(std::string_view text) {
  std::uint8_t bytes[16];
  return parseAddress(text, bytes) != 0;
}

bool validText(std::string_view bytes) {
  // Plain ASCII, the usual body, needs no further look.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return true;
  return utf8::valid(bytes);
}

}  // namespace

std::size_t ProtectLists::NetHash::operator()(const Net& n) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(n.bytes.data()), n.size)) ^
         static_cast<std::size_t>(n.len);
}

// Without defaults only the shared directory is set, which leaves no list enabled.
ProtectLists::Source ProtectLists::sourceOf(kit::SharedDefaults* defaults, std::optional<std::filesystem::path> shared) {
  Source source;
  source.shared = std::move(shared);
  if (!defaults) return source;
  source.enabled = defaults->stringArrayForKey("guardianProfilesOn").value_or(std::vector<std::string>{});
  source.catalogue = defaults->dataForKey("guardianProfileCatalogue");
  source.custom = defaults->dataForKey("guardianProfilesCustom");
  return source;
}

std::optional<std::filesystem::path> ProtectLists::bodyURL(std::string_view id, const std::optional<std::filesystem::path>& shared) {
  if (!shared) return std::nullopt;
  // The kit names the files it writes; the same rule finds them here.
  using Store = kit::GuardianProfileStore;
  return *shared / std::string(Store::directoryName) / Store::fileName(id);
}

// Joins the sorted ids with each body's size and modification time, for example
// "a,b|a=120/1700000000000000000" when b has no file. Sorting makes the order of the enabled list
// irrelevant, and a body that appears, changes or vanishes alters the text.
std::string ProtectLists::stamp(const Source& source) {
  auto ids = source.enabled;
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += ids[i];
  }
  for (const auto& id : ids) {
    const auto body = bodyURL(id, source.shared);
    struct stat st{};
    if (!body || ::stat(body->c_str(), &st) != 0) continue;
    const long long nanoseconds = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    out += "|" + id + "=" + std::to_string(st.st_size) + "/" + std::to_string(nanoseconds);
  }
  return out;
}

std::size_t ProtectLists::addressBytes(std::string_view text, std::uint8_t (&out)[16]) { return parseAddress(text, out); }

std::optional<std::vector<std::uint8_t>> ProtectLists::addressBytes(std::string_view text) {
  std::uint8_t bytes[16];
  const std::size_t size = parseAddress(text, bytes);
  if (!size) return std::nullopt;
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

std::optional<ProtectLists::Net> ProtectLists::network(std::string_view token) {
  const auto slash = token.find('/');
  auto address = token.substr(0, slash);
  while (!address.empty() && address.front() == '=') address.remove_prefix(1);
  while (!address.empty() && address.back() == '=') address.remove_suffix(1);
  std::uint8_t bytes[16];
  const std::size_t size = parseAddress(address, bytes);
  if (!size) return std::nullopt;
  const int bits = static_cast<int>(size) * 8;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    auto digits = token.substr(slash + 1);
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (value < 0 || value > bits) return std::nullopt;
    prefix = static_cast<int>(value);
  }
  return masked(bytes, size, prefix);
}

// Unpacks a single gzip member to at most `limit` bytes. A damaged, cut-off or oversized body
// gives nullopt, never partial text; `tooLarge` is set only for the oversized case.
std::optional<std::string> ProtectLists::gunzip(std::span<const std::uint8_t> body, std::size_t limit, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  // Header: magic, method 8, flags, mtime, xfl, os; then the optional fields the flags name.
  if (body.size() < 18 || body[0] != 0x1F || body[1] != 0x8B || body[2] != 8) return std::nullopt;
  const std::uint8_t flags = body[3];
  std::size_t at = 10;
  const std::size_t end = body.size() - 8;  // the trailer (checksum, length) is not checked
  if (flags & 0x04) {  // FEXTRA
    if (at + 2 > end) return std::nullopt;
    // Two length bytes, low byte first, then that many bytes of extra data.
    at += 2 + (body[at] | (std::size_t{body[at + 1]} << 8));
  }
  for (const std::uint8_t flag : {std::uint8_t{0x08}, std::uint8_t{0x10}}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & flag)) continue;
    while (at < end && body[at] != 0) ++at;
    // Steps over the terminating zero. If none was found, `at` ends up past `end` and the check
    // below refuses the body.
    ++at;
  }
  if (flags & 0x02) at += 2;  // FHCRC
  if (at > end) return std::nullopt;

  z_stream z{};
  // Negative window bits select raw deflate, because the gzip header has already been skipped by
  // hand.
  if (::inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(body.data() + at);
  z.avail_in = static_cast<uInt>(end - at);
  std::string out;
  char chunk[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t produced = sizeof chunk - z.avail_out;
    // Checked before appending, so the output never grows past the limit, however far the input
    // would expand.
    if (out.size() + produced > limit) {
      if (tooLarge) *tooLarge = true;
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(chunk, produced);
    if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
      rc = Z_BUF_ERROR;  // the data ended before the stream did
      break;
    }
  }
  ::inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Adds one list's entries and returns how many were accepted; an entry repeated in the text counts
// each time. With `networks` set, a line must hold a single address or range. Otherwise it is a
// single domain, or an address followed by host names.
std::size_t ProtectLists::addEntries(std::string_view text, bool networks, const std::string& name) {
  std::size_t count = 0;
  // One entry per line is an estimate that avoids repeated rehashing; the table still grows if
  // lines hold several names.
  if (!networks) domains_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::vector<std::string_view> tokens;
  std::string domain;
  // The list's place in listNames_; a list beyond the index's range adds no names.
  std::optional<std::uint16_t> index;
  if (!networks) {
    const auto it = std::find(listNames_.begin(), listNames_.end(), name);
    if (it != listNames_.end()) {
      index = static_cast<std::uint16_t>(it - listNames_.begin());
    } else if (listNames_.size() < std::numeric_limits<std::uint16_t>::max()) {
      index = static_cast<std::uint16_t>(listNames_.size());
      listNames_.push_back(name);
    }
  }
  forEachLine(text, [&](std::string_view line) {
    // Everything from "#" on is a comment, so a line with only a comment becomes empty and is
    // dropped.
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) return;
    tokens.clear();
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && isSpace(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    std::span<const std::string_view> entries;
    if (networks) {
      if (tokens.size() == 1) entries = tokens;
    } else if (tokens.size() >= 2 && isAddress(tokens[0])) {
      entries = std::span(tokens).subspan(1);  // hosts-file form
    } else if (tokens.size() == 1) {
      entries = tokens;
    }
    for (const auto token : entries) {
      if (networks) {
        const auto net = network(token);
        if (!net) continue;
        ++count;
        // The key joins address size and prefix length: an IPv4 /24 goes under 4024, an IPv6 /64
        // under 16064. match takes it apart again. Unlike with names, the last list to hold a
        // range keeps it.
        nets_[net->size * 1000 + net->len].insert_or_assign(*net, name);
        continue;
      }
      // `domain` is reused for each token and `d` points into it, so `d` is valid only within this
      // pass.
      domain.assign(token);
      std::transform(domain.begin(), domain.end(), domain.begin(), lowerASCII);
      std::string_view d = domain;
      while (!d.empty() && d.front() == '.') d.remove_prefix(1);
      while (!d.empty() && d.back() == '.') d.remove_suffix(1);
      while (d.starts_with("*.")) d.remove_prefix(2);
      if (d.empty() || d.find('/') != std::string_view::npos || isAddress(d) ||
          std::find(std::begin(kHostsFileNames), std::end(kHostsFileNames), d) != std::end(kHostsFileNames))
        continue;
      // Entries left out for want of an index are not counted either.
      if (!index) continue;
      ++count;
      // The first list keeps a name several lists hold.
      domains_.insert(d, *index);
      // Notes which label counts occur, so match can skip lookups that can't succeed. Names of 63
      // or more labels share bit 63.
      labelCounts_.set(std::min<std::size_t>(static_cast<std::size_t>(std::count(d.begin(), d.end(), '.')) + 1, 63));
    }
  });
  return count;
}

// Builds a full set from `source`. A list that can't be read, unpacked or decoded is skipped and
// the others still load. With nothing enabled the result is empty but still marked as built and
// stamped.
ProtectLists ProtectLists::build(const Source& source) {
  ProtectLists out;
  out.built_ = true;
  out.stamp_ = stamp(source);
  if (source.enabled.empty()) return out;

  std::map<std::string, Profile, std::less<>> catalogue;
  if (source.catalogue)
    if (const auto doc = parseJson(*source.catalogue); doc && doc->is_object())
      if (const auto profiles = doc->find("profiles"); profiles != doc->end()) readCatalogue(*profiles, catalogue);
  // Read after the shared catalogue, so a custom profile replaces one with the same id.
  if (source.custom)
    if (const auto doc = parseJson(*source.custom)) readCatalogue(*doc, catalogue);

  auto ids = source.enabled;
  // Fixes the load order. It decides which list keeps a name or range that several hold, so the
  // result must not depend on the order of the settings.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    const auto known = catalogue.find(id);
    const std::string name = known != catalogue.end() ? known->second.name : id;
    // Done before the kind and the body are looked at, so a country counts even when it has no
    // file. "country:de" is stored under "DE"; codes that are not two characters long are ignored.
    if (id.starts_with("country:")) {
      std::string code = id.substr(8);
      std::transform(code.begin(), code.end(), code.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
      if (code.size() == 2) out.countries_.insert_or_assign(code, name);
    }
    const std::string kind = known != catalogue.end() ? known->second.kind : "domains";
    if (kind == "space") continue;
    const auto path = bodyURL(id, source.shared);
    if (!path) continue;
    bool tooLarge = false;
    auto body = readFile(*path, tooLarge);
    if (!body) {
      if (tooLarge) SARN_LOG_WARN(kLog, "protect list {} skipped: its body is larger than {} bytes", id, kMaxBodyBytes);
      continue;
    }
    // Bodies without the gzip magic are taken as plain text.
    if (body->size() >= 19 && static_cast<unsigned char>((*body)[0]) == 0x1F && static_cast<unsigned char>((*body)[1]) == 0x8B) {
      body = gunzip(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()), kMaxBodyBytes, &tooLarge);
      if (!body) {
        if (tooLarge) SARN_LOG_WARN(kLog, "protect list {} skipped: its body unpacks to more than {} bytes", id, kMaxBodyBytes);
        continue;
      }
    }
    // One invalid UTF-8 sequence drops the whole list.
    if (!validText(*body)) continue;
    // Every kind that reaches this point other than "domains" is read as networks.
    const auto count = out.addEntries(*body, kind != "domains", name);
    // Lists without a usable entry are not reported as loaded.
    if (count >= 1) out.lists_.push_back(firewall::FWProtectState::List{id, name, static_cast<std::int64_t>(count)});
  }
  return out;
}

// Returns the name of the list that holds the host, a parent domain or the address. addEntries
// stores names in lower case, so `host` should arrive that way. A host that is itself an address
// skips the name lookup.
std::optional<std::string> ProtectLists::match(std::string_view host, std::string_view address) const {
  if (!domains_.empty() && !isAddress(host)) {
    // The name, then every name above it: no copy per label, the words hashed once.
    std::size_t labels = static_cast<std::size_t>(std::count(host.begin(), host.end(), '.')) + 1;
    const NameTable::Tails tails(host);
    // "a.b.example.com" is tried whole with 4 labels, then "b.example.com" with 3, "example.com"
    // with 2 and "com" with 1. `labels` must fall in step with `rest`, or the wrong bit is tested.
    for (std::string_view rest = host;; --labels) {
      if (labelCounts_.test(std::min<std::size_t>(labels, 63)))
        if (const auto list = domains_.find(rest, tails.hashOf(host.size() - rest.size()))) return listNames_[*list];
      const auto dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  if (!nets_.empty()) {
    std::uint8_t bytes[16];
    if (const std::size_t size = parseAddress(address, bytes)) {
      for (const auto& [group, ranges] : nets_) {
        // 4024 / 1000 = 4 is the address size and 4024 % 1000 = 24 the prefix, so IPv4 addresses
        // are tested against IPv4 groups only.
        if (group / 1000 != static_cast<int>(size)) continue;
        // Masking to the group's prefix turns the range test into one exact lookup per prefix
        // length in use.
        if (const auto it = ranges.find(masked(bytes, size, group % 1000)); it != ranges.end()) return it->second;
      }
    }
  }
  return std::nullopt;
}

// build stores codes in upper case, so a lower-case `cc` finds nothing.
std::optional<std::string> ProtectLists::countryList(std::string_view cc) const {
  if (const auto it = countries_.find(cc); it != countries_.end()) return it->second;
  return std::nullopt;
}

// A range held by several lists is stored once and so counts once.
std::size_t ProtectLists::networkCount() const {
  std::size_t n = 0;
  for (const auto& [group, ranges] : nets_) n += ranges.size();
  return n;
}

}  // namespace sarn::filter
