// Block list documents: the entry grammar, the list builder, the compiled list and its lookup, and
// installation of the shipped list.
#include "blocklist_tables.hpp"
#include "blocklist_internal.hpp"
#include "policy_text.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <map>

namespace ss::blocklist {

namespace pt = ss::policy_text;

// ---- hashing ----

namespace {

std::uint64_t draw_key() {
  std::uint64_t k = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&k), sizeof k) != 1)
    k = static_cast<std::uint64_t>(clock::now().time_since_epoch().count());
  // Setting the low bit keeps the key from being zero. hash_text multiplies by it at the end, so a
  // zero key would give all names the same hash.
  return k | 1;
}
// Drawn once per process, so hashes differ between runs and must not be stored or compared across
// them.
const std::uint64_t HASH_KEY = draw_key();

// Folds the 128-bit product so that its high half also reaches the result: for a = b = 2^32 the
// product is 2^64, low half 0 and high half 1, giving 1.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

}  // namespace

std::uint64_t hash_text(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  // The length goes into the seed because the tail is padded with zeros; otherwise a name and the
  // same name plus a zero byte could hash alike. A 20-byte name takes two rounds of 8 and a tail
  // of 4.
  std::uint64_t h = HASH_KEY ^ (n * 0x9E3779B97F4A7C15ull);
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = mix(h ^ v, 0xBF58476D1CE4E5B9ull);
    p += 8;
    n -= 8;
  }
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  h = mix(h ^ v ^ 0x2545F4914F6CDD1Dull, 0x94D049BB133111EBull);
  return mix(h, HASH_KEY);
}

std::uint64_t hash_u64(std::uint64_t v) { return mix(v ^ HASH_KEY, 0x9E3779B97F4A7C15ull); }

// ---- DomainTable ----

void DomainTable::grow(std::size_t cells) {
  std::vector<Cell> old = std::move(cells_);
  cells_.assign(cells, Cell{});
  mask_ = cells - 1;
  for (const Cell& c : old) {
    if (c.len == 0) continue;
    std::uint64_t h = hash_text(std::string_view(arena_.data() + c.offset, c.len));
    std::size_t i = static_cast<std::size_t>(h >> 32) & mask_;
    while (cells_[i].len != 0) i = (i + 1) & mask_;
    cells_[i] = c;
  }
}

void DomainTable::reserve(std::size_t n) {
  // Keeps the table at most half full: n = 100 needs 200 cells, rounded up to 256. The table is
  // not made smaller.
  std::size_t want = 16;
  while (want < n * 2) want <<= 1;
  if (want > cells_.size()) grow(want);
}

bool DomainTable::put(std::string_view name, DomainEntry e) {
  // Growth comes before the position is worked out, because a new mask moves every name. With 64
  // cells the 33rd name gives 66 > 64 and doubles the table to 128.
  if ((size_ + 1) * 2 > cells_.size()) grow(cells_.empty() ? 64 : cells_.size() * 2);
  std::uint64_t h = hash_text(name);
  auto tag = static_cast<std::uint32_t>(h);
  std::size_t i = static_cast<std::size_t>(h >> 32) & mask_;
  for (;;) {
    Cell& c = cells_[i];
    // Length zero marks a free cell, so an empty name must not be stored; the name must also fit
    // the 16-bit length.
    if (c.len == 0) break;
    // Tag and length weed out most other names cheaply, but only the byte comparison decides. A
    // repeated name takes the later category and exact flag, and adds nothing to the arena.
    if (c.tag == tag && c.len == name.size() && std::memcmp(arena_.data() + c.offset, name.data(), c.len) == 0) {
      c.category = e.category;
      c.exact = e.exact;
      return false;
    }
    i = (i + 1) & mask_;
  }
  Cell& c = cells_[i];
  c.tag = tag;
  // An offset stays right when the arena reallocates, where a pointer would dangle.
  c.offset = static_cast<std::uint32_t>(arena_.size());
  c.len = static_cast<std::uint16_t>(name.size());
  c.category = e.category;
  c.exact = e.exact;
  arena_.append(name);
  ++size_;
  return true;
}

// ---- BlockList ----

BlockList::BlockList() : domains(std::make_unique<DomainTable>()) {}
BlockList::~BlockList() = default;
BlockList::BlockList(BlockList&&) noexcept = default;
BlockList& BlockList::operator=(BlockList&&) noexcept = default;

// The pointer is null in a list that has been moved from.
std::size_t BlockList::domain_count() const { return domains ? domains->size() : 0; }

std::size_t BlockList::network_count() const {
  std::size_t n = 0;
  for (const auto& [p, t] : v4_networks) n += t->size();
  for (const auto& [p, t] : v6_networks) n += t->size();
  return n;
}

std::string_view BlockList::label(std::uint16_t index) const {
  if (index < categories.size()) return categories[index];
  return "blocked";
}

// ---- ListBuilder ----

struct ListBuilder::Impl {
  std::vector<std::string> categories;
  DomainTable domains;
  std::map<unsigned, V4Table> v4;
  std::map<unsigned, V6Table> v6;
};

ListBuilder::ListBuilder() : impl_(std::make_unique<Impl>()) {}
ListBuilder::~ListBuilder() = default;

std::size_t ListBuilder::domain_count() const { return impl_->domains.size(); }
std::size_t ListBuilder::entry_count() const { return impl_->domains.size() + networks_; }

// Labels are compared trimmed and lower-cased, so " Ads " and "ads" share one index. Once the
// table is full, a new label falls back to index 0, the first category added.
std::uint16_t ListBuilder::category_index(std::string_view name) {
  std::string label = pt::to_lower(sarn::utf8::trim_space(name));
  if (label.empty() || label.size() > MAX_CATEGORY_BYTES) label = "blocked";
  auto& cats = impl_->categories;
  for (std::size_t i = 0; i < cats.size(); ++i)
    if (cats[i] == label) return static_cast<std::uint16_t>(i);
  if (cats.size() >= MAX_CATEGORIES) return 0;
  cats.push_back(std::move(label));
  return static_cast<std::uint16_t>(cats.size() - 1);
}

void ListBuilder::add_network_v4(std::uint32_t address, unsigned prefix, std::uint16_t category) {
  auto& t = impl_->v4[prefix];
  auto [it, fresh] = t.insert_or_assign(address & pt::v4_mask(prefix), category);
  (void)it;
  if (fresh) ++networks_;
}

void ListBuilder::add_network_v6(U128 address, unsigned prefix, std::uint16_t category) {
  auto& t = impl_->v6[prefix];
  auto [it, fresh] = t.insert_or_assign(pt::operator&(address, pt::v6_mask(prefix)), category);
  (void)it;
  if (fresh) ++networks_;
}

namespace {

// Cheap test before asking the address parser: only digits and dots, or a colon somewhere.
bool may_be_address(std::string_view s) {
  if (s.empty()) return false;
  if (s.find(':') != std::string_view::npos) return true;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

// The first test is only a filter: "1a.example.com" has a letter and no colon and is turned away
// at once, while a string of digits and dots still needs the parser's verdict. On a refusal
// add_entry goes on to treat the text as a name.
std::optional<pt::Address> as_address(std::string_view s) {
  if (!may_be_address(s)) return std::nullopt;
  return pt::parse_address(s);
}

}  // namespace

// Strips the markers in order, then tries network, address and name. " =*.Example.COM " is
// trimmed, loses "=" (setting exact) and "*.", and is stored as "example.com". Because "*." is
// simply dropped, "*.example.com" also matches example.com itself.
void ListBuilder::add_entry(std::string_view entry, std::uint16_t category) {
  // At the limit even a repeat of a stored entry is skipped, as this runs before the text is
  // looked at.
  if (entry_count() >= MAX_ENTRIES) {
    ++skipped_;
    return;
  }
  std::string_view t = sarn::utf8::trim_space(entry);
  bool exact = false;
  if (!t.empty() && t[0] == '=') {
    exact = true;
    t.remove_prefix(1);
  }
  while (t.size() >= 2 && t[0] == '*' && t[1] == '.') t.remove_prefix(2);
  t = sarn::utf8::trim_space(t);
  if (t.empty() || t.size() > MAX_HOST_BYTES) {
    ++skipped_;
    return;
  }
  if (auto slash = t.find('/'); slash != std::string_view::npos) {
    auto addr = pt::parse_address(sarn::utf8::trim_space(t.substr(0, slash)));
    auto prefix = pt::parse_prefix(sarn::utf8::trim_space(t.substr(slash + 1)));
    if (!addr || !prefix || *prefix > (addr->v6 ? 128u : 32u)) {
      ++skipped_;
      return;
    }
    if (addr->v6)
      add_network_v6(addr->v6_value, *prefix, category);
    else
      add_network_v4(addr->v4, *prefix, category);
    return;
  }
  // A single address is stored as a network of full length, so lookups need no separate path. The
  // exact flag means nothing for addresses.
  if (auto addr = as_address(t)) {
    if (addr->v6)
      add_network_v6(addr->v6_value, 128, category);
    else
      add_network_v4(addr->v4, 32, category);
    return;
  }
  // A name. ASCII names are lower-cased on the stack; others go through Unicode lower-casing.
  char buf[MAX_HOST_BYTES];
  std::string lowered;
  std::string_view name;
  if (pt::is_ascii(t)) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        ++skipped_;
        return;
      }
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    name = std::string_view(buf, t.size());
  } else {
    lowered = pt::to_lower(t);
    name = lowered;
    // Lower-casing can change the byte length, so the size is checked again here to fit the 16-bit
    // length in a table cell.
    if (sarn::utf8::has_space(name) || name.find(':') != std::string_view::npos || name.size() > 0xFFFF) {
      ++skipped_;
      return;
    }
  }
  impl_->domains.put(name, DomainEntry{category, exact});
}

BlockList ListBuilder::build(std::uint64_t version, std::optional<std::string> etag) {
  BlockList list;
  // Walks the prefixes from longest to shortest. The lookups return their first hit, so this order
  // is what makes the most specific network win.
  for (auto it = impl_->v4.rbegin(); it != impl_->v4.rend(); ++it)
    if (!it->second.empty())
      list.v4_networks.emplace_back(static_cast<std::uint8_t>(it->first), std::make_unique<V4Table>(std::move(it->second)));
  for (auto it = impl_->v6.rbegin(); it != impl_->v6.rend(); ++it)
    if (!it->second.empty())
      list.v6_networks.emplace_back(static_cast<std::uint8_t>(it->first), std::make_unique<V6Table>(std::move(it->second)));
  list.categories = std::move(impl_->categories);
  list.etag = std::move(etag);
  list.built_at = now();
  *list.domains = std::move(impl_->domains);
  list.version = version;
  // The tables were moved out, so a fresh Impl makes the builder usable again. The skipped count
  // is left as it was.
  impl_ = std::make_unique<Impl>();
  networks_ = 0;
  return list;
}

// ---- lookup ----

namespace detail {

std::optional<std::uint16_t> lookup_v4(const BlockList& list, std::uint32_t a) {
  for (const auto& [prefix, table] : list.v4_networks) {
    auto it = table->find(a & pt::v4_mask(prefix));
    if (it != table->end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> lookup_v6(const BlockList& list, const U128& a) {
  if (auto v4 = pt::v4_mapped(a))
    if (auto hit = lookup_v4(list, *v4)) return hit;
  for (const auto& [prefix, table] : list.v6_networks) {
    auto it = table->find(pt::operator&(a, pt::v6_mask(prefix)));
    if (it != table->end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> lookup_name(const BlockList& list, std::string_view host) {
  const DomainTable& d = *list.domains;
  if (d.size() == 0) return std::nullopt;
  // The whole host and up to 16 parents; their cells are fetched together before the probes, so
  // the walk waits on memory about once rather than once per parent.
  std::string_view names[MAX_PARENT_NAMES + 1];
  std::uint64_t hashes[MAX_PARENT_NAMES + 1];
  std::size_t n = 0;
  names[n++] = host;
  std::string_view rest = host;
  // The bound keeps n++ inside the arrays, which have room for the host and MAX_PARENT_NAMES
  // parents. For "a.b.example.com" the names are the host, "b.example.com", "example.com" and
  // "com". In a deeper host the shortest parents are left out.
  while (n <= MAX_PARENT_NAMES) {
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) break;
    names[n++] = rest;
  }
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = hash_text(names[i]);
    d.prefetch(hashes[i]);
  }
  if (const auto* c = d.find_hashed(names[0], hashes[0])) return c->category;
  for (std::size_t i = 1; i < n; ++i)
    if (const auto* c = d.find_hashed(names[i], hashes[i]); c && !c->exact) return c->category;
  return std::nullopt;
}

// Parses the host once for several lists.
ParsedHost parse_host(std::string_view host) {
  ParsedHost p;
  // Only a view is kept, so the caller's text must outlive the ParsedHost.
  p.text = host;
  if (auto a = as_address(host)) {
    p.kind = a->v6 ? ParsedHost::V6 : ParsedHost::V4;
    p.v4 = a->v4;
    p.v6 = a->v6_value;
  }
  return p;
}

std::optional<std::uint16_t> lookup_parsed(const BlockList& list, const ParsedHost& h) {
  switch (h.kind) {
    case ParsedHost::V4: return lookup_v4(list, h.v4);
    case ParsedHost::V6: return lookup_v6(list, h.v6);
    default: return lookup_name(list, h.text);
  }
}

}  // namespace detail

// The host must already be normalised: stored names are lower-case and are compared byte by byte.
std::optional<std::uint16_t> lookup(const BlockList& list, std::string_view host) {
  return detail::lookup_parsed(list, detail::parse_host(host));
}

std::shared_ptr<const BlockList> list_from_entries(std::span<const std::string> entries, std::string_view category) {
  ListBuilder b;
  std::uint16_t idx = b.category_index(category);
  for (const auto& e : entries) b.add_entry(e, idx);
  return std::make_shared<const BlockList>(b.build(0, std::nullopt));
}

// ---- document ----

namespace {

void add_strings(ListBuilder& b, std::uint16_t idx, const nlohmann::json& arr) {
  for (const auto& el : arr)
    if (el.is_string()) b.add_entry(el.get_ref<const std::string&>(), idx);
}

}  // namespace

// Takes either a plain array or an object with arrays under these keys. The key does not fix the
// kind of entry: add_entry works it out from the text, so an address under "domains" still becomes
// a network.
void parse_category(ListBuilder& builder, std::uint16_t index, const nlohmann::json& value) {
  static constexpr const char* KEYS[] = {"domains", "hosts", "cidrs", "ips", "networks"};
  if (value.is_object()) {
    for (const char* k : KEYS) {
      auto it = value.find(k);
      if (it != value.end() && it->is_array()) add_strings(builder, index, *it);
    }
  }
  if (value.is_array()) add_strings(builder, index, value);
}

// The installed list is replaced only after the document has parsed and given at least one entry;
// on either error it stays in force.
Reply install_list(std::string_view document, std::optional<std::string> etag) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    return {false, std::string("parse: ") + e.what()};
  }
  std::uint64_t version = 0;
  if (doc.is_object()) {
    auto v = doc.find("version");
    // A version that is negative, fractional or a string leaves 0.
    if (v != doc.end() && v->is_number_unsigned()) version = v->get<std::uint64_t>();
  }
  ListBuilder b;
  if (doc.is_object()) {
    auto block = doc.find("block");
    if (block != doc.end() && block->is_object())
      for (const auto& [name, value] : block->items()) parse_category(b, b.category_index(name), value);
  }
  // Also reads the document itself as a category, for a bare array or entry arrays at the top
  // level. As it runs after the named categories, an entry found in both ends up under "blocked".
  parse_category(b, b.category_index("blocked"), doc);
  if (b.entry_count() == 0) return {false, "no usable entries"};
  // The counts are taken before build(), which empties the builder. "ok:120:8:3" means 120 names,
  // 8 networks and 3 skipped entries.
  std::string result = "ok:" + std::to_string(b.domain_count()) + ":" + std::to_string(b.network_count()) + ":" +
                       std::to_string(b.skipped());
  auto list = std::make_shared<const BlockList>(b.build(version, std::move(etag)));
  {
    std::lock_guard lock(SHIPPED.write_mutex());
    SHIPPED.store(std::move(list));
  }
  // Until this runs, decisions still use the previous list, since they read the published view and
  // not SHIPPED.
  recompute_armed();
  return {true, std::move(result)};
}

std::string install_json(std::string_view document, std::optional<std::string> etag) {
  return install_list(document, std::move(etag)).c_text();
}

}  // namespace ss::blocklist
