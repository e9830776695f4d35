/*
 * Converts property lists between XML text and the Value tree, with libplist reading and writing
 * the XML. On the way in, parseXML measures the nesting of the raw text, has libplist build a node
 * tree and lets fromNode copy that into a Value. On the way out, toXML has toNode build a node
 * tree, which libplist then prints. Both directions count depth from 0 at the root and refuse what
 * lies deeper than limits.maxDepth.
 */
#include "property_list_forms.hpp"

#include <runtime/utf8.hpp>

#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace sarn::platform::plist {
namespace {

// XML form, through libplist. Its reader recurses once per nesting level, so the nesting is
// measured first: the content of leaf elements, comments, CDATA and declarations is skipped the
// way an XML reader does, and container tags are counted.

bool startsWith(std::string_view s, std::size_t at, std::string_view p) { return s.substr(at, p.size()) == p; }

// Returns an empty string when the nesting is acceptable, otherwise the reason. With maxDepth 2,
// "<array><dict><array>" raises depth to 1, 2 and then 3, and the third tag is refused.
std::string xmlNestingError(std::string_view s, std::size_t maxDepth) {
  std::size_t depth = 0, i = 0;
  // Moves i just past the next `end`. When there is none, i stays put and the caller must return,
  // or the loop would find the same '<' again.
  auto skipTo = [&](std::string_view end) {
    const std::size_t f = s.find(end, i);
    if (f == std::string_view::npos) return false;
    i = f + end.size();
    return true;
  };
  // The name stops at the first character that cannot belong to it, so "<array/>" and "<array >"
  // both give "array".
  auto nameAt = [&](std::size_t at) {
    std::size_t e = at;
    while (e < s.size() && (std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_' || s[e] == '-' || s[e] == ':')) ++e;
    return s.substr(at, e - at);
  };
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (startsWith(s, i, "<!--")) {
      if (!skipTo("-->")) return "unterminated comment";
    } else if (startsWith(s, i, "<![CDATA[")) {
      if (!skipTo("]]>")) return "unterminated CDATA section";
    } else if (startsWith(s, i, "<?")) {
      if (!skipTo("?>")) return "unterminated declaration";
    } else if (startsWith(s, i, "<!")) {
      if (!skipTo(">")) return "unterminated declaration";
    } else if (startsWith(s, i, "</")) {
      const std::string_view name = nameAt(i + 2);
      // A stray closing tag leaves depth at 0; the counter is unsigned and would otherwise wrap to
      // its maximum.
      if ((name == "array" || name == "dict") && depth > 0) --depth;
      if (!skipTo(">")) return "unterminated tag";
    } else {
      const std::string_view name = nameAt(i + 1);
      const std::size_t close = s.find('>', i);
      if (close == std::string_view::npos) return "unterminated tag";
      // close lies after the '<' at i, so close - 1 is a valid index even for "<>".
      const bool empty = s[close - 1] == '/';
      i = close + 1;
      if (name == "array" || name == "dict") {
        // A self-closed container holds nothing and has no closing tag to bring the count down
        // again, so it is not counted.
        if (!empty && ++depth > maxDepth) return "property list nested too deeply";
      } else if (!empty && name != "plist") {
        // A leaf's content runs to its closing tag; nothing inside it opens a container.
        const std::string endTag = "</" + std::string(name);
        // i ends up after the name, before the '>' of the closing tag. That is enough, since the
        // loop looks for the next '<'.
        if (!skipTo(endTag)) return "unterminated element";
      }
    }
  }
  return {};
}

// plist_free releases a node together with its children, so owning the root is owning the tree.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Copies a node and its children into `out`, calling itself with depth + 1 for children. On
// failure it returns false with `error` set and leaves `out` as it was. The node still belongs to
// the caller.
bool fromNode(plist_t node, std::size_t depth, const Limits& limits, Value& out, std::string& error) {
  if (depth > limits.maxDepth) {
    error = "property list nested too deeply";
    return false;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out = Value(b != 0);
      return true;
    }
    case PLIST_UINT: {
      std::uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // Reinterprets the 64 bits instead of converting: 18446744073709551615 becomes -1. toNode
      // applies the reverse cast, so negative integers survive a round trip through the unsigned
      // node.
      out = Value(std::bit_cast<std::int64_t>(v));
      return true;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      out = Value(d);
      return true;
    }
    case PLIST_STRING: {
      std::uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      out = Value(sarn::utf8::lossy(std::string_view(p ? p : "", p ? len : 0)));
      return true;
    }
    case PLIST_DATA: {
      std::uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      const auto* u = reinterpret_cast<const std::uint8_t*>(p);
      out = Value(p ? Bytes(u, u + len) : Bytes());
      return true;
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      out = Value(Date{sec + usec / 1e6});
      return true;
    }
    case PLIST_ARRAY: {
      Array items;
      const std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(node, i);
        if (!item) continue;
        const plist_type t = plist_get_node_type(item);
        // Kinds that Value cannot hold are dropped here rather than failing the list, so later
        // items move up: a string, a UID and a string give two items. The same kinds at the root
        // reach the default case and fail.
        if (t == PLIST_UID || t == PLIST_NONE || t == PLIST_KEY) continue;
        Value v;
        if (!fromNode(item, depth + 1, limits, v, error)) return false;
        items.push_back(std::move(v));
      }
      out = Value(std::move(items));
      return true;
    }
    case PLIST_DICT: {
      Dictionary entries;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        // libplist allocates a copy of the key, which has to be freed here, while `item` still
        // belongs to the dictionary. A null item marks the end.
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        std::string k = sarn::utf8::lossy(key ? key : "");
        std::free(key);
        const plist_type t = plist_get_node_type(item);
        if (t == PLIST_UID || t == PLIST_NONE || t == PLIST_KEY) continue;
        Value v;
        if (!fromNode(item, depth + 1, limits, v, error)) {
          // The iterator is a plain allocation without an owner, so this early exit has to free it
          // as well as the normal one.
          std::free(it);
          return false;
        }
        // Distinct raw keys can become equal once converted; the later entry then replaces the
        // earlier one.
        entries.insert_or_assign(std::move(k), std::move(v));
      }
      std::free(it);
      out = Value(std::move(entries));
      return true;
    }
    default:
      error = "unsupported property-list value";
      return false;
  }
}

// Builds the node tree for a Value. A null result means that something in it lies too deep or is a
// date that is not finite; it travels up through the containers, and the PlistPtr of each partly
// built one frees what was already attached.
PlistPtr toNode(const Value& v, std::size_t depth, const Limits& limits) {
  if (depth > limits.maxDepth) return nullptr;
  struct Visitor {
    std::size_t depth;
    const Limits& limits;
    PlistPtr operator()(const std::string& s) const { return PlistPtr(plist_new_string(sarn::utf8::lossy(s).c_str())); }
    PlistPtr operator()(std::int64_t i) const { return PlistPtr(plist_new_uint(std::bit_cast<std::uint64_t>(i))); }
    PlistPtr operator()(double d) const { return PlistPtr(plist_new_real(d)); }
    PlistPtr operator()(bool b) const { return PlistPtr(plist_new_bool(b ? 1 : 0)); }
    PlistPtr operator()(const Bytes& b) const {
      return PlistPtr(plist_new_data(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    PlistPtr operator()(const Date& d) const {
      double t = d.sinceReference;
      // NaN would pass through clamp unchanged, and converting it to an integer is undefined.
      if (!std::isfinite(t)) return nullptr;
      constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
      t = std::clamp(t, lo, hi);
      // floor, not truncation, keeps the microseconds from going negative: -1.25 becomes -2
      // seconds and 750000 microseconds.
      double whole = std::floor(t);
      auto usec = static_cast<std::int32_t>(std::llround((t - whole) * 1e6));
      // Rounding can reach a full second: 0.9999999 gives 1000000 microseconds, which is carried
      // over to 1 second and 0.
      if (usec >= 1000000) {
        usec -= 1000000;
        whole += 1;
      }
      return PlistPtr(plist_new_date(static_cast<std::int32_t>(std::min(whole, hi)), usec));
    }
    PlistPtr operator()(const Array& a) const {
      PlistPtr node(plist_new_array());
      for (const auto& item : a) {
        PlistPtr child = toNode(item, depth + 1, limits);
        if (!child) return nullptr;
        // The container takes ownership of the child, hence release(); keeping it in the PlistPtr
        // too would free it twice.
        plist_array_append_item(node.get(), child.release());
      }
      return node;
    }
    PlistPtr operator()(const Dictionary& d) const {
      PlistPtr node(plist_new_dict());
      for (const auto& [k, item] : d) {
        PlistPtr child = toNode(item, depth + 1, limits);
        if (!child) return nullptr;
        plist_dict_set_item(node.get(), sarn::utf8::lossy(k).c_str(), child.release());
      }
      return node;
    }
  };
  return std::visit(Visitor{depth, limits}, v.data);
}

}  // namespace

ParseResult detail::parseXML(std::string_view text, const Limits& limits) {
  ParseResult result;
  // Has to come before plist_from_xml, whose recursion follows the nesting of the text.
  if (std::string why = xmlNestingError(text, limits.maxDepth); !why.empty()) {
    result.error = std::move(why);
    return result;
  }
  plist_t root = nullptr;
  plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &root);
  if (!root) {
    result.error = "malformed XML property list";
    return result;
  }
  // From here on the node tree is freed on each return, including a failure in fromNode, which has
  // then filled in result.error.
  PlistPtr owned(root);
  Value v;
  if (!fromNode(root, 0, limits, v, result.error)) return result;
  result.value = std::move(v);
  return result;
}

std::optional<std::string> toXML(const Value& value, const Limits& limits) {
  PlistPtr node = toNode(value, 0, limits);
  if (!node) return std::nullopt;
  char* out = nullptr;
  std::uint32_t len = 0;
  plist_to_xml(node.get(), &out, &len);
  if (!out) return std::nullopt;
  // The buffer belongs to libplist, so the text is copied before it is given back.
  std::string text(out, len);
  plist_to_xml_free(out);
  return text;
}

}  // namespace sarn::platform::plist
