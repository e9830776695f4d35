/*
 * Turns a JSON configuration text into a connection plan: the server's public key, the mux flag, a
 * list of endpoints and the blocklist settings. build_endpoints drives it: the lenient readers
 * pull values out of the parsed document, preferences derives the address family and CDN order
 * from the time zone, and Builder completes each endpoint with a server name and path. Those two
 * are picked by hashing the client id with the endpoint's host, so equal inputs give equal picks.
 * Failures come back as text in the PlanResult. The one piece of shared state is the default
 * upgrade host, which has its own mutex.
 */
#include "sarnsocket/config.hpp"

#include "sarnsocket/text.hpp"
#include <runtime/utf8.hpp>

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#ifndef SARN_DEFAULT_UPGRADE_HOST
#define SARN_DEFAULT_UPGRADE_HOST ""
#endif

namespace ss::config {

using nlohmann::json;

namespace {

// ---- lenient readers: a wrong type counts as absent ----

const json* member(const json* obj, const char* key) {
  // A null or non-object parent reads as having no members, so lookups can be chained without a
  // check in between, as blocklist_settings does for the health probe.
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  // The pointer leads into the parsed document and is good only while that document lives
  // unchanged.
  return it == obj->end() ? nullptr : &*it;
}

const json* object_member(const json* obj, const char* key) {
  const json* m = member(obj, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

std::optional<std::string> string_member(const json* obj, const char* key) {
  const json* m = member(obj, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Only a non-negative integer without fraction or exponent; larger than 64 bits parses as a float.
std::optional<std::uint64_t> integer_member(const json* obj, const char* key) {
  const json* m = member(obj, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() == 0) return 0;  // "-0"
  return std::nullopt;
}

std::optional<bool> bool_member(const json* obj, const char* key) {
  const json* m = member(obj, key);
  // The text "true" or the number 1 counts as absent too, so the caller's default applies.
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::vector<std::string> string_items(const json* obj, const char* key) {
  std::vector<std::string> out;
  const json* m = member(obj, key);
  if (m == nullptr || !m->is_array()) return out;
  for (const auto& item : *m)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::vector<const json*> array_items(const json* obj, const char* key) {
  std::vector<const json*> out;
  const json* m = member(obj, key);
  if (m == nullptr || !m->is_array()) return out;
  // Items of every type are passed on; the member readers treat one that is not an object as
  // empty.
  for (const auto& item : *m) out.push_back(&item);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  return true;
}

bool contains_code(const std::vector<std::string>& codes, std::string_view code) {
  return std::any_of(codes.begin(), codes.end(), [&](const std::string& c) { return ascii_iequal(c, code); });
}

std::mutex g_default_host_mutex;
// Empty until set_default_upgrade_host runs; from then on it outranks the environment and the
// built-in value.
std::optional<std::string> g_default_host;

struct Prefs {
  bool prefer_v6 = true;
  bool cdn_first = false;
};

// Finds the regions whose zone lists match the device's time zone, then lets each of them flip a
// flag. Without a time zone only ipv6_first counts.
Prefs preferences(const json& doc, std::string_view timezone) {
  Prefs p;
  p.prefer_v6 = bool_member(&doc, "ipv6_first").value_or(true);
  if (timezone.empty()) return p;
  const std::string tz_lower = text::ascii_lower_copy(timezone);
  std::vector<std::string> home;  // regions that the time zone places the device in
  if (const json* fr = object_member(&doc, "freedom_regions")) {
    for (const auto& [code, zones] : fr->items()) {
      if (!zones.is_array()) continue;
      for (const auto& z : zones) {
        if (!z.is_string()) continue;
        const auto& s = z.get_ref<const std::string&>();
        // A listed zone matches as a whole name or as a prefix, both without regard to case:
        // "europe/" covers "Europe/Paris".
        if (ascii_iequal(s, timezone) || tz_lower.starts_with(text::ascii_lower_copy(s))) {
          home.push_back(code);
          break;
        }
      }
    }
  }
  const auto v4_first = string_items(&doc, "ipv4_first_regions");
  const auto cdn_first = string_items(&doc, "cdn_first_regions");
  // Each flag can move in one direction only, so the order of the home regions does not matter,
  // and a region in ipv4_first_regions overrides ipv6_first.
  for (const auto& code : home) {
    if (contains_code(v4_first, code)) p.prefer_v6 = false;
    if (contains_code(cdn_first, code)) p.cdn_first = true;
  }
  return p;
}

// Tells whether a host gets the better of two default priorities. A host with no family hint
// counts as preferred.
bool preferred_family(std::string_view host, const Prefs& p) {
  switch (host_family_hint(host)) {
    case Family::IPv6: return p.prefer_v6;
    case Family::IPv4: return !p.prefer_v6;
    case Family::Unknown: return true;
  }
  return true;
}

// An item of `entries`/`premium_entries` that passes the entry rules, or none.
struct EntryItem {
  std::string host;
  std::uint16_t port = 80;
  std::optional<std::string> sni;
  // Left unset when the item has none, because the default depends on the list the item is in and
  // on its address family.
  std::optional<std::uint32_t> priority;
  std::uint32_t weight = 1;
  std::optional<std::string> region;
};

std::optional<EntryItem> read_entry(const json* item) {
  auto host = string_member(item, "host");
  if (!host) return std::nullopt;
  // A missing or empty protocol is taken as http; another value drops the item.
  if (auto proto = string_member(item, "protocol"); proto && !proto->empty() && *proto != "http")
    return std::nullopt;
  EntryItem e;
  e.host = std::move(*host);
  if (auto port = integer_member(item, "port")) e.port = static_cast<std::uint16_t>(*port & 0xffff);
  // An empty name stays unset, so Builder picks one from upgrade_hosts instead.
  if (auto sni = string_member(item, "sni"); sni && !sni->empty()) e.sni = std::move(sni);
  if (auto prio = integer_member(item, "priority")) e.priority = static_cast<std::uint32_t>(*prio);
  if (auto w = integer_member(item, "weight")) e.weight = static_cast<std::uint32_t>(*w);
  e.region = string_member(item, "region");
  return e;
}

// Holds what all endpoints of one plan have in common. The three fields must be filled before the
// first make call, since they feed the picks.
struct Builder {
  std::vector<std::string> hosts;
  std::vector<std::string> paths;
  std::string client_id;

  Endpoint make(std::string host, std::uint16_t port, const std::optional<std::string>& sni,
                std::uint32_t priority, std::uint32_t weight, bool fallback, bool dedicated) const {
    Endpoint e;
    // Both picks read host, so they have to come before it is moved into the endpoint.
    e.sni = sni ? *sni : pick_upgrade_host(hosts, client_id, host);
    e.path = pick_upgrade_path(paths, client_id, host);
    e.host = std::move(host);
    e.priority = priority;
    e.weight = weight;
    e.port = port;
    e.fallback = fallback;
    e.dedicated = dedicated;
    return e;
  }
};

// Returns an empty string when the text is valid hex. The digit count is checked first, so "abz"
// is reported as odd and "zz" as an invalid character at position 0. Empty text passes here and is
// refused by the caller's length check.
std::string hex_error(std::string_view trimmed) {
  // Counted in characters (code points), as a person reading the text would count them.
  const auto cps = text::code_points(trimmed);
  if (cps.size() % 2 != 0) return "pubkey not hex: Odd number of digits";
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const auto& c = cps[i];
    // A character of several bytes fails the size test, so text that passes is plain ASCII and its
    // byte count equals its digit count.
    if (c.size() == 1 && std::isxdigit(static_cast<unsigned char>(c[0]))) continue;
    return "pubkey not hex: Invalid character '" + c + "' at position " + std::to_string(i);
  }
  return {};
}

}  // namespace

// Looks in three places in turn: the value set at run time, a non-empty environment variable, then
// the compiled-in macro.
std::string default_upgrade_host() {
  {
    std::lock_guard lock(g_default_host_mutex);
    if (g_default_host) return *g_default_host;
  }
  if (const char* env = std::getenv("SARN_DEFAULT_UPGRADE_HOST"); env != nullptr && *env != '\0') return env;
  return SARN_DEFAULT_UPGRADE_HOST;
}

void set_default_upgrade_host(std::string host) {
  std::lock_guard lock(g_default_host_mutex);
  g_default_host = std::move(host);
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16-byte buffer
  // fits an IPv6 address, the larger of the two.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// A literal address decides by its own form. For a name, the ending of the first label decides:
// "fra-v6" gives IPv6, "fra-v4" gives IPv4, and "v6-fra" gives Unknown.
Family host_family_hint(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return Family::IPv4;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) return Family::IPv6;
  std::string_view label = host.substr(0, host.find('.'));
  if (label.size() >= 3) {
    if (label.ends_with("-v6")) return Family::IPv6;
    if (label.ends_with("-v4")) return Family::IPv4;
  }
  return Family::Unknown;
}

// FNV-1a in 64 bits. Unlike std::hash its result is fixed by the algorithm, so picks and rotations
// based on it stay the same across runs and platforms.
std::uint64_t fnv1a64(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The finishing steps of SplitMix64. They spread the hash over all bits before the modulo, which
// would otherwise lean on the weaker low bits of FNV.
std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::string pick_upgrade_host(const std::vector<std::string>& hosts, std::string_view client_id,
                              std::string_view endpoint_host) {
  if (hosts.empty()) return default_upgrade_host();
  std::string key(client_id);
  // The separator keeps the two parts apart; without it "ab" with "c" and "a" with "bc" would give
  // the same key.
  key += '|';
  key += endpoint_host;
  return hosts[mix64(fnv1a64(key)) % hosts.size()];
}

bool usable_upgrade_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find_first_of("?#") != std::string_view::npos) return false;
  return !sarn::utf8::has_space(path);
}

std::string pick_upgrade_path(const std::vector<std::string>& paths, std::string_view client_id,
                              std::string_view endpoint_host) {
  // Unusable paths are dropped before the modulo, so each pick lands on a usable one. The pointers
  // refer to the caller's vector, which outlives this call.
  std::vector<const std::string*> usable;
  for (const auto& p : paths)
    if (usable_upgrade_path(p)) usable.push_back(&p);
  if (usable.empty()) return "/noise";
  // The prefix gives the path a different key from the host pick, so the two choices do not move
  // in step.
  std::string key = "path|";
  key += client_id;
  key += '|';
  key += endpoint_host;
  return *usable[mix64(fnv1a64(key)) % usable.size()];
}

void push_url_host(std::vector<std::string>& names, std::string_view url) {
  std::string_view rest = url;
  if (auto pos = rest.rfind("://"); pos != std::string_view::npos) rest = rest.substr(pos + 3);
  rest = rest.substr(0, rest.find('/'));
  // A bracketed IPv6 address has colons of its own, so it is cut at the closing bracket and not at
  // the last colon.
  if (rest.starts_with('[')) {
    rest = rest.substr(1);
    rest = rest.substr(0, rest.find(']'));
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  std::string host = text::unicode_lower(sarn::utf8::trim_space(rest));
  if (host.empty()) return;
  if (std::find(names.begin(), names.end(), host) != names.end()) return;
  names.push_back(std::move(host));
}

BlocklistSettings blocklist_settings(const json& doc) {
  BlocklistSettings s;
  if (const json* bl = object_member(&doc, "blocklist")) {
    s.enabled = bool_member(bl, "enabled").value_or(false);
    s.url = std::string(sarn::utf8::trim_space(string_member(bl, "url").value_or("")));
    // Values under 900 are raised to it, so 60 becomes 900; an absent value gives 21600.
    s.refresh_secs = std::max<std::uint64_t>(integer_member(bl, "refresh_secs").value_or(21600), 900);
    // Held between 4096 and 8388608: 1000 becomes 4096.
    s.max_bytes = std::clamp<std::uint64_t>(integer_member(bl, "max_bytes").value_or(2097152), 4096, 8388608);
  }
  // The exemptions are gathered even when the blocklist is absent or disabled. An absent url adds
  // no name.
  push_url_host(s.exemptions, s.url);
  const json* api = object_member(&doc, "api");
  if (auto base = string_member(api, "base")) push_url_host(s.exemptions, *base);
  for (const auto& fb : string_items(api, "fallback_bases")) push_url_host(s.exemptions, fb);
  if (auto probe = string_member(object_member(&doc, "health"), "probe_url")) push_url_host(s.exemptions, *probe);
  return s;
}

// Builds the plan in stages. Each stage gives its endpoints default priorities, where a lower
// number ranks higher, and the list keeps the stage order instead of being sorted as a whole.
PlanResult build_endpoints(std::string_view config_text, const std::optional<std::string>& region,
                           std::string_view client_id, std::string_view timezone) {
  auto fail = [](std::string text) { return PlanResult{std::nullopt, std::move(text)}; };

  json doc;
  try {
    doc = json::parse(config_text.begin(), config_text.end());
  } catch (const json::exception& e) {
    // Syntax faults carry their line and column; a number beyond the reader's range is refused too.
    return fail(std::string("config parse: ") + text::parse_error_description(e.what()));
  }
  const json* transport = member(&doc, "transport");
  if (transport == nullptr || !transport->is_object() || !transport->contains("sarnsocket"))
    return fail("config has no transport.sarnsocket");
  const json* ss = member(transport, "sarnsocket");
  // Only an explicit false disables the transport; an absent or non-boolean value compares unequal
  // to false and lets it run.
  if (bool_member(ss, "enabled") == false) return fail("transport.sarnsocket disabled in config");

  const Prefs prefs = preferences(doc, timezone);
  Builder b;
  b.paths = string_items(ss, "upgrade_paths");
  b.hosts = string_items(ss, "upgrade_hosts");
  b.client_id = std::string(client_id);
  const bool mux = bool_member(ss, "mux").value_or(false);

  auto pubkey_text = string_member(ss, "pubkey");
  if (!pubkey_text) return fail("config has no transport.sarnsocket.pubkey");
  const std::string_view trimmed = sarn::utf8::trim_space(*pubkey_text);
  if (auto err = hex_error(trimmed); !err.empty()) return fail(err);
  // The hex check left an even number of ASCII digits, so bytes can stand for digits here and the
  // halving is exact.
  if (trimmed.size() != 64) return fail("pubkey must be 32 bytes, got " + std::to_string(trimmed.size() / 2));
  EndpointPlan plan;
  for (std::size_t i = 0; i < 32; ++i)
    plan.pubkey[i] = static_cast<std::uint8_t>(std::stoul(std::string(trimmed.substr(2 * i, 2)), nullptr, 16));
  plan.mux = mux;

  // With no region chosen nothing counts as foreign. With one chosen, an item that names no region
  // does.
  auto other_region = [&](const std::optional<std::string>& item_region) {
    if (!region) return false;
    return !item_region || !ascii_iequal(*item_region, *region);
  };

  std::vector<Endpoint> list;

  // 1. Region-bound entries, then region-bound addresses.
  for (const json* item : array_items(ss, "premium_entries")) {
    auto e = read_entry(item);
    if (!e) continue;
    const bool other = other_region(e->region);
    std::uint32_t prio = e->priority.value_or(preferred_family(e->host, prefs) ? 10 : 20);
    // Entries of another region stay as fallbacks. Their own priority is overridden with 39, just
    // ahead of the usual CDN value of 40.
    if (other) prio = 39;
    list.push_back(b.make(e->host, e->port, e->sni, prio, e->weight, other, !other));
  }
  if (const json* pr = object_member(&doc, "premium_regions")) {
    for (const auto& [code, robj] : pr->items()) {
      const bool other = other_region(code);
      std::uint32_t k = 0;
      for (const auto& ip : string_items(&robj, "ips")) {
        // The step of 2 keeps the configured order within a family. k counts both families
        // together, so preferred, other, preferred gives 10, 22, 14.
        std::uint32_t prio = (preferred_family(ip, prefs) ? 10 : 20) + 2 * k;
        if (other) prio = 39;
        list.push_back(b.make(ip, 80, std::nullopt, prio, 1, other, !other));
        ++k;
      }
    }
  }

  // 2. Entries: IP literals go straight into the list, host names into the pool.
  std::vector<Endpoint> pool;
  for (const json* item : array_items(ss, "entries")) {
    auto e = read_entry(item);
    if (!e) continue;
    const bool pref = preferred_family(e->host, prefs);
    // Literals need no name lookup and rank at 20 or 30 by default. Names default to 50 or 60, are
    // marked as fallbacks and wait in the pool until the end.
    if (is_ip_literal(e->host)) {
      list.push_back(b.make(e->host, e->port, e->sni, e->priority.value_or(pref ? 20 : 30), e->weight, false, false));
    } else {
      pool.push_back(b.make(e->host, e->port, e->sni, e->priority.value_or(pref ? 50 : 60), e->weight, true, false));
    }
  }

  // 3. Region addresses.
  std::vector<Endpoint> region_list;
  if (const json* regions = object_member(&doc, "regions")) {
    for (const auto& [code, robj] : regions->items()) {
      if (region && !ascii_iequal(code, *region)) continue;
      std::uint32_t k = 0;
      for (const auto& ip : string_items(&robj, "ips")) {
        const bool pref = preferred_family(ip, prefs);
        if (is_ip_literal(ip)) {
          region_list.push_back(b.make(ip, 80, std::nullopt, pref ? 22 : 32, 1, false, false));
        } else {
          region_list.push_back(b.make(ip, 80, std::nullopt, (pref ? 50 : 60) + 2 * k, 1, true, false));
          // Only names advance k, so literals share a flat 22 or 32 while names spread out as 50,
          // 52, 54.
          ++k;
        }
      }
    }
  }
  {
    // Addresses with a colon, the IPv6 literals, are set aside and follow in configured order. The
    // rest are rotated by the client id, so clients start at different places: with a shift of 1,
    // A B C becomes B C A. The emptiness test also prevents a modulo by zero.
    std::vector<Endpoint> a, bv6;
    for (auto& e : region_list) (e.host.find(':') == std::string::npos ? a : bv6).push_back(std::move(e));
    if (!a.empty()) {
      const auto shift = fnv1a64(client_id) % a.size();
      std::rotate(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(shift), a.end());
    }
    region_list = std::move(a);
    for (auto& e : bv6) region_list.push_back(std::move(e));
  }
  std::vector<Endpoint> region_ips, region_names;
  for (auto& e : region_list) (is_ip_literal(e.host) ? region_ips : region_names).push_back(std::move(e));
  if (region) {
    // A stable sort, so names of equal priority keep the rotated order.
    std::stable_sort(region_names.begin(), region_names.end(),
                     [](const Endpoint& x, const Endpoint& y) { return x.priority < y.priority; });
    const std::size_t n = region_names.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t down = n - 1 - i;
      // Renumbers the names so that the last one gets 21 and earlier ones count down to a floor of
      // 11. Three names get 19, 20 and 21.
      region_names[i].priority = down >= 10 ? 11 : static_cast<std::uint32_t>(21 - down);
      region_names[i].fallback = false;
    }
    for (auto& e : region_names) region_ips.push_back(std::move(e));
    // Runs after the names have joined the literals, so both move up by 3: the last name ends at
    // 18, just ahead of preferred literals, which go from 22 to 19.
    for (auto& e : region_ips) e.priority = e.priority >= 3 ? e.priority - 3 : 0;
    for (auto& e : region_ips) list.push_back(std::move(e));
  } else {
    for (auto& e : region_ips) list.push_back(std::move(e));
    for (auto& e : region_names) pool.push_back(std::move(e));
  }

  // 4. CDN-fronted, then backup endpoints.
  const std::uint32_t cdn_prio = prefs.cdn_first ? 15 : 40;
  // The domain serves as both host and server name. These endpoints are fallbacks at 40 unless the
  // home region asks for CDN first, which makes them regular ones at 15.
  for (const auto& d : string_items(ss, "cloudfront_domains"))
    list.push_back(b.make(d, 80, d, cdn_prio, 1, !prefs.cdn_first, false));
  for (const json* item : array_items(ss, "backup_entries")) {
    auto host = string_member(item, "host");
    // Backups must be literal addresses. Their own priority field is not read; they share the CDN
    // value.
    if (!host || !is_ip_literal(*host)) continue;
    std::uint16_t port = 80;
    if (auto p = integer_member(item, "port")) port = static_cast<std::uint16_t>(*p & 0xffff);
    std::optional<std::string> sni = string_member(item, "sni");
    if (sni && sni->empty()) sni.reset();
    const std::uint32_t weight = static_cast<std::uint32_t>(integer_member(item, "weight").value_or(1));
    list.push_back(b.make(*host, port, sni, cdn_prio, weight, !prefs.cdn_first, false));
  }

  // 5. The host-name pool, ranked.
  std::stable_sort(pool.begin(), pool.end(),
                   [](const Endpoint& x, const Endpoint& y) { return x.priority < y.priority; });
  for (auto& e : pool) list.push_back(std::move(e));

  // Duplicates (same host text and port): the lowest priority wins, the first among equals.
  std::vector<bool> keep(list.size(), true);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!keep[i]) continue;
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (!keep[j] || list[j].host != list[i].host || list[j].port != list[i].port) continue;
      // A later twin with a strictly lower number removes the current entry, and the scan can stop
      // because that twin meets the remaining ones in its own turn. Priorities 20, 10, 10 leave
      // the middle one.
      if (list[j].priority < list[i].priority) {
        keep[i] = false;
        break;
      }
      keep[j] = false;
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i)
    if (keep[i]) plan.endpoints.push_back(std::move(list[i]));

  if (plan.endpoints.empty()) return fail("config yielded no http endpoints");
  plan.blocklist = blocklist_settings(doc);
  return PlanResult{std::move(plan), {}};
}

}  // namespace ss::config
