// The geo map: validation, installation and bisection lookups over the stored document.
#include "sarnsocket/geo.hpp"

#include "policy_text.hpp"
#include "sarnsocket/policy_slot.hpp"
#include "sarnsocket/blocklist.hpp"

#include "runtime/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <cstring>

namespace ss::geo {

namespace pt = ss::policy_text;

namespace {

ss::blocklist::Slot<GeoMap> g_map;
// Lookups read the map through a per-thread copy of the reference, refreshed when the version
// moves, so concurrent lookups do not contend on the slot's lock.
std::atomic<std::uint64_t> g_map_version{0};
// One thread's reference to the map. The starting version ~0 differs from g_map_version's starting
// 0, so a thread's first lookup loads the slot. A replaced map stays in memory until the threads
// holding it here look up again or end.
struct MapCache {
  std::shared_ptr<const GeoMap> map;
  std::uint64_t version = ~0ull;
};
thread_local MapCache t_map;

const GeoMap* cached_map() {
  // Read before the slot. If publish runs in between, this thread caches the newer map under the
  // older version and merely reloads next time; reading the version last could pin an old map
  // under the new number.
  std::uint64_t v = g_map_version.load(std::memory_order_acquire);
  if (t_map.version != v) {
    t_map.map = g_map.load();
    t_map.version = v;
  }
  // Borrowed from t_map: valid until the next cached_map call on this thread.
  return t_map.map.get();
}

void publish(std::shared_ptr<const GeoMap> map) {
  static std::mutex m;  // keeps the slot and its version in step
  std::lock_guard lock(m);
  // The store comes before the bump, so a thread that sees the new version finds this map, or a
  // later one, in the slot.
  g_map.store(std::move(map));
  g_map_version.fetch_add(1, std::memory_order_acq_rel);
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before shifting, since p[3] << 24 as an int could reach the sign bit.
  // Reading by bytes also needs no alignment.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

using U128 = blocklist::U128;

// Network start of a v6 record: bytes 0..7 the low half, 8..15 the high half.
U128 v6_start(const std::uint8_t* rec) { return {le64(rec + 8), le64(rec)}; }

U128 host_mask_v6(unsigned prefix) {
  U128 m = pt::v6_mask(prefix);
  return {~m.hi, ~m.lo};
}

bool less_eq(const U128& a, const U128& b) { return a.hi < b.hi || (a.hi == b.hi && a.lo <= b.lo); }
bool is_cc(const std::uint8_t* p) { return p[0] >= 'A' && p[0] <= 'Z' && p[1] >= 'A' && p[1] <= 'Z'; }

std::optional<std::string> check_v4(std::span<const std::uint8_t> table) {
  std::size_t count = table.size() / V4_RECORD_BYTES;
  std::uint32_t prev_end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* r = table.data() + i * V4_RECORD_BYTES;
    std::uint32_t start = le32(r);
    unsigned prefix = r[4];
    if (prefix > 32) return fmt::format("geo: v4 record {}: bad length {}", i, prefix);
    std::uint32_t host = ~pt::v4_mask(prefix);
    if ((start & host) != 0) return fmt::format("geo: v4 record {}: not canonical", i);
    if (!is_cc(r + 5)) return fmt::format("geo: v4 record {}: bad cc", i);
    // The first record is exempt because prev_end starts at 0, which would refuse a table
    // beginning at 0.0.0.0.
    if (i > 0 && start <= prev_end) return fmt::format("geo: v4 record {}: unsorted or overlapping", i);
    prev_end = start | host;
  }
  return std::nullopt;
}

std::optional<std::string> check_v6(std::span<const std::uint8_t> table) {
  std::size_t count = table.size() / V6_RECORD_BYTES;
  U128 prev_end{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* r = table.data() + i * V6_RECORD_BYTES;
    U128 start = v6_start(r);
    unsigned prefix = r[16];
    if (prefix > 128) return fmt::format("geo: v6 record {}: bad length {}", i, prefix);
    U128 host = host_mask_v6(prefix);
    if ((start.hi & host.hi) != 0 || (start.lo & host.lo) != 0) return fmt::format("geo: v6 record {}: not canonical", i);
    if (!is_cc(r + 17)) return fmt::format("geo: v6 record {}: bad cc", i);
    if (i > 0 && less_eq(start, prev_end)) return fmt::format("geo: v6 record {}: unsorted or overlapping", i);
    prev_end = {start.hi | host.hi, start.lo | host.lo};
  }
  return std::nullopt;
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
std::string date_of(std::int64_t z) {
  // Moves day 0 to 0000-03-01, so a leap day falls at the end of the counted year. For z = 0: era
  // 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1 of month 1, and the year steps from 1969
  // to 1970.
  z += 719468;
  // Subtracting 146096 first makes the division round down for days before that origin, so doe
  // stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

}  // namespace

// Checks the magic, version and table bounds, not the records. The spans in the Header point into
// doc, so doc must outlive them.
std::variant<Header, std::string> parse_header(std::span<const std::uint8_t> doc) {
  if (doc.size() < HEADER_BYTES || std::memcmp(doc.data(), "SSGEO1", 6) != 0) return std::string("geo: bad magic");
  if (le16(doc.data() + 6) != 1) return std::string("geo: unsupported version");
  // Held in 64 bits so that offset plus record size times count cannot wrap and slip past the
  // bounds test.
  std::uint64_t v4_off = le32(doc.data() + 12), v4_n = le32(doc.data() + 16);
  std::uint64_t v6_off = le32(doc.data() + 20), v6_n = le32(doc.data() + 24);
  if (v4_off + V4_RECORD_BYTES * v4_n > doc.size() || v6_off + V6_RECORD_BYTES * v6_n > doc.size())
    return std::string("geo: truncated");
  Header h;
  h.v4 = doc.subspan(v4_off, V4_RECORD_BYTES * v4_n);
  h.v6 = doc.subspan(v6_off, V6_RECORD_BYTES * v6_n);
  h.built_day = le32(doc.data() + 8);
  h.flags = le32(doc.data() + 28);
  return h;
}

// Validates the whole document before touching the slot, so a refused one leaves the installed map
// in place. The accepted bytes are copied; the caller may free doc afterwards.
std::variant<Counts, std::string> install(std::span<const std::uint8_t> doc) {
  if (doc.size() > MAX_DOCUMENT_BYTES) return fmt::format("geo: body too large ({} bytes)", doc.size());
  auto parsed = parse_header(doc);
  if (auto* err = std::get_if<std::string>(&parsed)) return *err;
  const Header& h = std::get<Header>(parsed);
  if (auto err = check_v4(h.v4)) return *err;
  if (auto err = check_v6(h.v6)) return *err;
  Counts counts{static_cast<std::uint32_t>(h.v4.size() / V4_RECORD_BYTES),
                static_cast<std::uint32_t>(h.v6.size() / V6_RECORD_BYTES)};
  if (counts.v4 == 0 && counts.v6 == 0) return std::string("geo: empty");
  auto map = std::make_shared<GeoMap>();
  map->bytes.assign(doc.begin(), doc.end());
  map->v4_count = counts.v4;
  map->v6_count = counts.v6;
  map->built_day = h.built_day;
  map->flags = h.flags;
  publish(std::move(map));
  // A country profile set before the map arrived arms now rather than at the next table change.
  blocklist::recompute_armed();
  return counts;
}

void clear() {
  publish(nullptr);
  blocklist::recompute_armed();
}

std::shared_ptr<const GeoMap> current() { return g_map.load(); }

// Accepts an address with surrounding space, trailing dots or brackets, such as [2001:db8::1].
// Text that parse_address refuses yields nothing.
std::optional<CountryCode> lookup(std::string_view host) {
  const GeoMap* map = cached_map();
  if (!map) return std::nullopt;
  std::string_view t = sarn::utf8::trim_space(host);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (!t.empty() && t.front() == '[') {
    t.remove_prefix(1);
    while (!t.empty() && t.back() == ']') t.remove_suffix(1);
  }
  auto addr = pt::parse_address(t);
  if (!addr) return std::nullopt;
  auto parsed = parse_header(map->bytes);
  if (!std::holds_alternative<Header>(parsed)) return std::nullopt;
  const Header& h = std::get<Header>(parsed);

  bool v4 = !addr->v6;
  std::uint32_t a4 = addr->v4;
  if (addr->v6) {
    if (auto m = pt::v4_mapped(addr->v6_value)) {
      v4 = true;
      a4 = *m;
    }
  }
  if (v4) {
    std::size_t n = h.v4.size() / V4_RECORD_BYTES;
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (a4 >= le32(h.v4.data() + mid * V4_RECORD_BYTES)) lo = mid + 1;
      else hi = mid;
    }
    if (lo == 0) return std::nullopt;
    const std::uint8_t* r = h.v4.data() + (lo - 1) * V4_RECORD_BYTES;
    if (r[4] > 32 || (a4 & pt::v4_mask(r[4])) != le32(r)) return std::nullopt;
    return CountryCode{static_cast<char>(r[5]), static_cast<char>(r[6])};
  }
  const U128 a6 = addr->v6_value;
  std::size_t n = h.v6.size() / V6_RECORD_BYTES;
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (less_eq(v6_start(h.v6.data() + mid * V6_RECORD_BYTES), a6)) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return std::nullopt;
  const std::uint8_t* r = h.v6.data() + (lo - 1) * V6_RECORD_BYTES;
  if (r[16] > 128 || pt::operator&(a6, pt::v6_mask(r[16])) != v6_start(r)) return std::nullopt;
  return CountryCode{static_cast<char>(r[17]), static_cast<char>(r[18])};
}

std::string info_json() {
  auto map = current();
  if (!map) return R"({"loaded":false})";
  std::uint64_t ranges = static_cast<std::uint64_t>(map->v4_count) + map->v6_count;
  return fmt::format(R"({{"built_day":{},"bytes":{},"coarsened":{},"date":"{}","loaded":true,"ranges":{},"v4":{},"v6":{}}})",
                     map->built_day, map->bytes.size(), (map->flags & 1) ? "true" : "false", date_of(map->built_day),
                     ranges, map->v4_count, map->v6_count);
}

// Returns 0 after an install or a clear, -1 when install refuses the document and -2 when
// something throws. Null or empty data clears the map.
int set_geo(const std::uint8_t* data, std::size_t len) {
  try {
    if (data == nullptr || len == 0) {
      clear();
      return 0;
    }
    auto r = install(std::span<const std::uint8_t>(data, len));
    if (auto* err = std::get_if<std::string>(&r)) {
      SARN_LOG_WARN("sarnsocket_core::ffi", "[geo] refused: {}", *err);
      return -1;
    }
    return 0;
  } catch (...) {
    return -2;
  }
}

}  // namespace ss::geo
