/*
 * Turns a YAML text into a checked Config or an error message. Reader drives libyaml's event
 * stream and builds a tree of Node values, refusing aliases, deep nesting and a second document.
 * Fields then looks up sections and values in that tree and keeps the first error it meets, so
 * parse_config can run its lookups one after another and test for failure at a few points. The
 * pointers Fields returns point into the tree, which must outlive them.
 */
#include "packet_bridge/config.hpp"

#include <arpa/inet.h>
#include <yaml.h>

#include <charconv>
#include <map>
#include <memory>
#include <vector>

namespace sarn::bridge {
namespace {

constexpr size_t kMaxConfigBytes = 64 * 1024;
// The root is at depth 0, so a value may sit at most eight levels below it. This bounds the
// recursion in Reader::node.
constexpr int kMaxDepth = 8;

struct Node {
  enum class Kind { scalar, mapping, sequence } kind = Kind::scalar;
  std::string text;
  std::vector<std::string> keys;  // mapping keys (empty for a sequence), parallel to `values`
  std::vector<Node> values;       // mapping: the last value of a key wins
};

// Deletes the parser only if its initialisation succeeded. It must not be copied, since both
// copies would free the same libyaml buffers.
struct ParserGuard {
  yaml_parser_t parser;
  bool ok = false;
  ParserGuard() { ok = yaml_parser_initialize(&parser) != 0; }
  ~ParserGuard() {
    if (ok) yaml_parser_delete(&parser);
  }
};

// Owns at most one libyaml event. The live flag is set only after a successful parse, so reset may
// be called twice or before the first event.
struct EventGuard {
  yaml_event_t event;
  bool live = false;
  ~EventGuard() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

class Reader {
 public:
  // libyaml keeps a pointer to the text and does not copy it, so the text must stay alive until
  // document has returned.
  explicit Reader(std::string_view text) {
    if (guard_.ok)
      yaml_parser_set_input_string(&guard_.parser, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }

  // Accepts exactly this order of events: stream start, document start, one root node, document
  // end, stream end. A text of blanks or comments alone yields stream end straight after stream
  // start and is reported as empty.
  std::optional<Node> document(std::string& error) {
    if (!guard_.ok) {
      error = "cannot initialise the YAML reader";
      return std::nullopt;
    }
    if (!next(error) || ev_.event.type != YAML_STREAM_START_EVENT) return fail(error);
    if (!next(error)) return fail(error);
    if (ev_.event.type == YAML_STREAM_END_EVENT) {
      error = "the configuration is empty";
      return std::nullopt;
    }
    if (ev_.event.type != YAML_DOCUMENT_START_EVENT) return fail(error);
    if (!next(error)) return fail(error);
    auto root = node(error, 0);
    if (!root) return std::nullopt;
    if (!next(error) || ev_.event.type != YAML_DOCUMENT_END_EVENT) return fail(error);
    if (!next(error)) return fail(error);
    if (ev_.event.type != YAML_STREAM_END_EVENT) {
      error = "the configuration holds more than one document";
      return std::nullopt;
    }
    return root;
  }

 private:
  // Keeps a message that next has already set; the general text covers an event that parsed well
  // but came in the wrong place.
  std::optional<Node> fail(std::string& error) {
    if (error.empty()) error = "malformed YAML";
    return std::nullopt;
  }

  bool next(std::string& error) {
    // Frees the previous event, so whatever is needed from it must be copied before next is
    // called.
    ev_.reset();
    if (!yaml_parser_parse(&guard_.parser, &ev_.event)) {
      const auto& p = guard_.parser;
      error = "YAML syntax error";
      if (p.problem) error += std::string(": ") + p.problem;
      error += " at line " + std::to_string(p.problem_mark.line + 1) + ", column " +
               std::to_string(p.problem_mark.column + 1);
      return false;
    }
    ev_.live = true;
    return true;
  }

  // Builds the node that starts with the current event; leaves the current event at its last event.
  std::optional<Node> node(std::string& error, int depth) {
    if (depth > kMaxDepth) {
      error = "the configuration is nested too deeply";
      return std::nullopt;
    }
    Node n;
    switch (ev_.event.type) {
      case YAML_SCALAR_EVENT:
        n.kind = Node::Kind::scalar;
        n.text.assign(reinterpret_cast<const char*>(ev_.event.data.scalar.value), ev_.event.data.scalar.length);
        return n;
      case YAML_ALIAS_EVENT:
        error = "YAML aliases are not accepted";
        return std::nullopt;
      case YAML_SEQUENCE_START_EVENT:
        n.kind = Node::Kind::sequence;
        for (;;) {
          if (!next(error)) return std::nullopt;
          if (ev_.event.type == YAML_SEQUENCE_END_EVENT) return n;
          auto item = node(error, depth + 1);
          if (!item) return std::nullopt;
          // A sequence item gets an empty key so that keys and values keep the same length.
          n.keys.emplace_back();
          n.values.push_back(std::move(*item));
        }
      case YAML_MAPPING_START_EVENT:
        n.kind = Node::Kind::mapping;
        for (;;) {
          if (!next(error)) return std::nullopt;
          if (ev_.event.type == YAML_MAPPING_END_EVENT) return n;
          if (ev_.event.type != YAML_SCALAR_EVENT) {
            error = "mapping keys must be plain texts";
            return std::nullopt;
          }
          // Copied now because the following call to next frees the event that holds these bytes.
          std::string key(reinterpret_cast<const char*>(ev_.event.data.scalar.value), ev_.event.data.scalar.length);
          if (!next(error)) return std::nullopt;
          auto value = node(error, depth + 1);
          if (!value) return std::nullopt;
          n.keys.push_back(std::move(key));
          n.values.push_back(std::move(*value));
        }
      default:
        error = "malformed YAML";
        return std::nullopt;
    }
  }

  ParserGuard guard_;
  EventGuard ev_;
};

// Scans on after a match, which is what makes the last of several equal keys win. The result
// points into map.values and is valid only while the map is left unchanged.
const Node* find(const Node& map, std::string_view key) {
  const Node* found = nullptr;
  for (size_t i = 0; i < map.keys.size(); ++i)
    if (map.keys[i] == key) found = &map.values[i];
  return found;
}

struct Fields {
  std::string error;

  // A section: absent -> nullptr; present but not a mapping -> error.
  const Node* section(const Node& root, std::string_view name) {
    const Node* n = find(root, name);
    if (n && n->kind != Node::Kind::mapping) {
      // "mapdns:" with nothing under it reads as an empty scalar: treat as absent.
      if (n->kind == Node::Kind::scalar && n->text.empty()) return nullptr;
      set(std::string(name) + " must be a mapping");
      return nullptr;
    }
    return n;
  }

  // Returns nullptr once any earlier error is set, so later lookups cannot hide the first cause.
  // An absent section behaves like an absent key: it is an error only when the value is required.
  const std::string* scalar(const Node* sec, std::string_view sec_name, std::string_view key, bool required) {
    if (!error.empty()) return nullptr;
    const Node* n = sec ? find(*sec, key) : nullptr;
    if (!n) {
      if (required) set(fmt(sec_name, key) + " is missing");
      return nullptr;
    }
    if (n->kind != Node::Kind::scalar) {
      set(fmt(sec_name, key) + " must be a single value");
      return nullptr;
    }
    return &n->text;
  }

  std::optional<uint64_t> number(const Node* sec, std::string_view sec_name, std::string_view key, bool required,
                                 uint64_t min, uint64_t max) {
    const std::string* s = scalar(sec, sec_name, key, required);
    if (!s) return std::nullopt;
    uint64_t v = 0;
    // from_chars accepts no leading space or sign here and stops at the first character that is
    // not a digit. For '80x' it reads 80 but leaves p before the end, so the value is refused.
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (s->empty() || ec != std::errc() || p != s->data() + s->size() || v < min || v > max) {
      set(fmt(sec_name, key) + " must be a number from " + std::to_string(min) + " to " + std::to_string(max) +
          " (got '" + *s + "')");
      return std::nullopt;
    }
    return v;
  }

  std::optional<in_addr> ipv4(const Node* sec, std::string_view sec_name, std::string_view key, bool required) {
    const std::string* s = scalar(sec, sec_name, key, required);
    if (!s) return std::nullopt;
    in_addr a{};
    if (inet_pton(AF_INET, s->c_str(), &a) != 1) {
      set(fmt(sec_name, key) + " must be an IPv4 address (got '" + *s + "')");
      return std::nullopt;
    }
    return a;
  }

  static std::string fmt(std::string_view sec, std::string_view key) {
    return std::string(sec) + "." + std::string(key);
  }
  void set(std::string e) {
    if (error.empty()) error = std::move(e);
  }
};

}  // namespace

std::variant<Config, ConfigError> parse_config(std::string_view text) {
  if (text.size() > kMaxConfigBytes) return ConfigError{"the configuration is larger than 64 KiB"};
  std::string error;
  Reader reader(text);
  auto root = reader.document(error);
  if (!root) return ConfigError{error};
  if (root->kind != Node::Kind::mapping) return ConfigError{"the configuration must be a mapping of sections"};

  Config c;
  Fields f;
  const Node* tunnel = f.section(*root, "tunnel");
  const Node* socks = f.section(*root, "socks5");
  const Node* mapdns = f.section(*root, "mapdns");
  const Node* misc = f.section(*root, "misc");
  // Tested before the missing-section checks, because a section of the wrong kind also comes back
  // as nullptr and would otherwise be reported as missing.
  if (!f.error.empty()) return ConfigError{f.error};
  if (!tunnel) return ConfigError{"the tunnel section is missing"};
  if (!socks) return ConfigError{"the socks5 section is missing"};

  // When the key is absent, number returns nothing and sets no error, so Config's own default
  // stays in place.
  if (auto mtu = f.number(tunnel, "tunnel", "mtu", false, 576, 65535)) c.mtu = static_cast<uint32_t>(*mtu);
  if (auto a = f.ipv4(tunnel, "tunnel", "ipv4", true)) c.ipv4 = *a;
  if (const std::string* s = f.scalar(tunnel, "tunnel", "ipv6", false)) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, s->c_str(), &a6) != 1)
      f.set("tunnel.ipv6 must be an IPv6 address (got '" + *s + "')");
    else
      c.ipv6 = a6;
  }

  if (const std::string* s = f.scalar(socks, "socks5", "address", true)) {
    // An in6_addr has room for either family. The parsed bytes are only a validity check; the
    // address is stored as text.
    in6_addr any{};
    if (inet_pton(AF_INET, s->c_str(), &any) != 1 && inet_pton(AF_INET6, s->c_str(), &any) != 1)
      f.set("socks5.address must be an IP address (got '" + *s + "')");
    else
      c.socks_address = *s;
  }
  if (auto port = f.number(socks, "socks5", "port", true, 1, 65535)) c.socks_port = static_cast<uint16_t>(*port);
  if (const std::string* s = f.scalar(socks, "socks5", "udp", false)) {
    if (*s == "udp")
      c.udp_relay = true;
    else
      f.set("socks5.udp must be 'udp' (got '" + *s + "')");
  }

  if (mapdns) {
    MapDnsConfig m;
    if (auto a = f.ipv4(mapdns, "mapdns", "address", true)) m.address = *a;
    if (auto p = f.number(mapdns, "mapdns", "port", false, 1, 65535)) m.port = static_cast<uint16_t>(*p);
    if (auto a = f.ipv4(mapdns, "mapdns", "network", true)) m.network = *a;
    if (auto a = f.ipv4(mapdns, "mapdns", "netmask", true)) m.netmask = *a;
    if (auto n = f.number(mapdns, "mapdns", "cache-size", false, 1, 1u << 22)) m.cache_size = static_cast<uint32_t>(*n);
    // The mask checks need all the addresses, so they run only if every lookup so far has
    // succeeded.
    if (f.error.empty()) {
      uint32_t mask = ntohl(m.netmask.s_addr);
      uint32_t net = ntohl(m.network.s_addr);
      if (mask == 0 || (~mask & (~mask + 1)) != 0)
        f.set("mapdns.netmask must be a contiguous, non-empty mask");
      else if ((net & ~mask) != 0)
        f.set("mapdns.network has bits outside mapdns.netmask");
      else if (~mask < 2)
        f.set("mapdns.netmask leaves no addresses to map");
      else
        c.mapdns = m;
    }
  }
  if (const std::string* s = f.scalar(misc, "misc", "log-level", false)) c.log_level = *s;

  if (!f.error.empty()) return ConfigError{f.error};
  return c;
}

}  // namespace sarn::bridge
