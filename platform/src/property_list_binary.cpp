/*
 * Reads and writes the binary property-list form, version bplist00. The reader checks the trailer
 * first, then follows object references recursively from the top object, building an owned `Value`
 * tree. The writer first flattens a tree into a numbered list, because the width of a reference
 * depends on how many objects there are, and then writes the objects, their offset table and the
 * trailer. Both sides store numbers big-endian and limit the nesting depth.
 */
#include "property_list_forms.hpp"

#include <runtime/utf8.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace sarn::platform::plist {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// Binary form. Objects are read straight from the buffer with every offset, length and reference
// checked; shared objects are expanded, so the count of values and payload bytes is bounded too.

enum class Outcome { value, skip, fail };

// Reads one list per instance and only borrows the bytes, which must outlive run().
// `Outcome::skip` marks an object that is well formed but has no value to give: containers leave
// it out, and it is an error only for the top object or a dictionary key.
class BinaryReader {
 public:
  BinaryReader(std::span<const std::uint8_t> bytes, const Limits& limits) : b_(bytes), limits_(limits) {}

  ParseResult run() {
    ParseResult result;
    // The least possible size is the 8-byte header plus the 32-byte trailer. The fixed trailer
    // reads below depend on this check.
    if (b_.size() < 8 + 32) return refuse("binary property list too short");
    if (std::memcmp(b_.data(), "bplist00", 8) != 0) return refuse("unsupported binary property-list version");
    const std::size_t t = b_.size() - 32;
    offsetSize_ = b_[t + 6];
    refSize_ = b_[t + 7];
    const std::uint64_t count = be(t + 8, 8);
    const std::uint64_t top = be(t + 16, 8);
    const std::uint64_t table = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
      return refuse("bad sizes in the binary property-list trailer");
    if (count == 0 || top >= count) return refuse("bad object count or top object in the trailer");
    // Dividing the space left avoids a product that could wrap. It relies on the check above
    // having ruled out an offset size of 0. With 10 bytes between table and trailer and 2-byte
    // offsets, at most 5 objects fit.
    if (table < 8 || table > t || count > (t - table) / offsetSize_)
      return refuse("offset table outside the binary property list");
    table_ = static_cast<std::size_t>(table);
    count_ = static_cast<std::size_t>(count);
    // Objects must lie wholly before the offset table, so this is the bound for their reads, not
    // the end of the input.
    end_ = table_;
    // The count is already bounded by the size of the input, so a forged trailer cannot force a
    // huge allocation here.
    onPath_.assign(count_, false);
    Value out;
    if (object(top, 0, out) != Outcome::value) {
      if (error_.empty()) error_ = "top object has no value";
      return refuse(error_);
    }
    result.value = std::move(out);
    return result;
  }

 private:
  ParseResult refuse(std::string why) {
    ParseResult r;
    r.error = std::move(why);
    return r;
  }
  Outcome fail(const char* why) {
    // The first reason is kept, so the innermost failure is the one reported as the recursion
    // unwinds.
    if (error_.empty()) error_ = why;
    return Outcome::fail;
  }
  // Reads `n` bytes, at most 8, most significant first: 01 02 gives (1 << 8) | 2 = 258. It checks
  // no bounds, so callers must do so first.
  std::uint64_t be(std::size_t pos, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos + i];
    return v;
  }
  // Tests `pos` first and then subtracts, because `pos + n` could wrap for a huge `n` and seem to
  // fit.
  bool has(std::size_t pos, std::uint64_t n) const { return pos <= end_ && n <= end_ - pos; }

  // Length of a data, text or container object: in the marker, or an integer object after it.
  bool length(std::size_t& pos, std::uint8_t info, std::uint64_t& len) {
    // Values 0 to 14 are the length itself, and 15 says that an integer object follows. The bytes
    // 5F 10 14 start a text of 20 bytes, and `pos` ends up just past the 14.
    if (info != 0x0F) {
      len = info;
      return true;
    }
    if (!has(pos, 1)) return false;
    const std::uint8_t m = b_[pos];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    const std::size_t n = std::size_t{1} << (m & 0x0F);
    if (!has(pos + 1, n)) return false;
    len = be(pos + 1, n);
    pos += 1 + n;
    // The bound, a little under 2^36, lets callers double the length without overflow.
    return len <= std::numeric_limits<std::uint32_t>::max() * std::uint64_t{16};
  }

  // Called per visit, not per stored object, so an object referenced ten times counts ten times.
  // `payload_` never exceeds its limit, so the subtraction cannot wrap.
  bool account(std::uint64_t payload) {
    if (++values_ > limits_.maxValues) return false;
    if (payload > limits_.maxPayloadBytes - payload_) return false;
    payload_ += static_cast<std::size_t>(payload);
    return true;
  }

  // Reads the object numbered `ref` into `out`. Its place comes from the offset table, and the
  // high half of its first byte selects the type. Containers call back into this method with
  // `depth` one higher.
  Outcome object(std::uint64_t ref, std::size_t depth, Value& out) {
    if (ref >= count_) return fail("object reference out of range");
    if (depth > limits_.maxDepth) return fail("property list nested too deeply");
    const std::uint64_t off = be(table_ + static_cast<std::size_t>(ref) * offsetSize_, offsetSize_);
    // Offsets count from the start of the input, so anything below 8 would point into the header.
    if (off < 8 || off >= end_) return fail("object offset out of range");
    std::size_t pos = static_cast<std::size_t>(off);
    const std::uint8_t marker = b_[pos++];
    const std::uint8_t info = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) {
          if (!account(0)) return fail("property list too large");
          out = Value(marker == 0x09);
          return Outcome::value;
        }
        return Outcome::skip;  // null and fill bytes carry no value
      case 0x1: {
        if (info > 4) return fail("bad integer size");
        const std::size_t n = std::size_t{1} << info;
        if (!has(pos, n)) return fail("integer past the end");
        std::int64_t v;
        if (n < 8) {
          // Widths of 1, 2 and 4 bytes are unsigned: 10 FF is 255, not -1. Negative numbers need
          // at least 8 bytes.
          v = static_cast<std::int64_t>(be(pos, n));
        } else if (n == 8) {
          v = std::bit_cast<std::int64_t>(be(pos, 8));
        } else {
          const std::uint64_t hi = be(pos, 8), lo = be(pos + 8, 8);
          if (hi == 0) {
            v = std::bit_cast<std::int64_t>(lo);
          } else if (hi == ~std::uint64_t{0} && (lo >> 63) == 1) {
            // A high half of all ones above a set top bit is plain sign extension, so the low half
            // alone holds the number: sixteen FF bytes give -1.
            v = std::bit_cast<std::int64_t>(lo);
          } else {
            return fail("integer out of range");
          }
        }
        if (!account(0)) return fail("property list too large");
        out = Value(v);
        return Outcome::value;
      }
      case 0x2: {
        if (info == 2 && has(pos, 4)) {
          // A four-byte real is widened to double, which is exact.
          out = Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(pos, 4)))));
        } else if (info == 3 && has(pos, 8)) {
          out = Value(std::bit_cast<double>(be(pos, 8)));
        } else {
          return fail("bad real");
        }
        if (!account(0)) return fail("property list too large");
        return Outcome::value;
      }
      case 0x3:
        if (marker != 0x33 || !has(pos, 8)) return fail("bad date");
        if (!account(0)) return fail("property list too large");
        out = Value(Date{std::bit_cast<double>(be(pos, 8))});
        return Outcome::value;
      case 0x4: {
        std::uint64_t len;
        if (!length(pos, info, len) || !has(pos, len)) return fail("data past the end");
        if (!account(len)) return fail("property list too large");
        out = Value(Bytes(b_.begin() + pos, b_.begin() + pos + len));
        return Outcome::value;
      }
      case 0x5: {
        std::uint64_t len;
        if (!length(pos, info, len) || !has(pos, len)) return fail("text past the end");
        if (!account(len)) return fail("property list too large");
        std::string s;
        s.reserve(len);
        for (std::size_t i = 0; i < len; ++i) sarn::utf8::append(b_[pos + i], s);  // bytes above 0x7F as Latin-1
        out = Value(std::move(s));
        return Outcome::value;
      }
      case 0x6: {
        std::uint64_t len;
        // Here `len` counts 16-bit units, not bytes, hence the halved space and the doubled reads.
        if (!length(pos, info, len) || len > (end_ - std::min(pos, end_)) / 2 || !has(pos, len * 2))
          return fail("text past the end");
        if (!account(len * 2)) return fail("property list too large");
        std::string s;
        s.reserve(len * 2);
        for (std::size_t i = 0; i < len; ++i) {
          std::uint32_t u = static_cast<std::uint32_t>(be(pos + 2 * i, 2));
          if (u >= 0xD800 && u < 0xDC00 && i + 1 < len) {
            const std::uint32_t lo = static_cast<std::uint32_t>(be(pos + 2 * i + 2, 2));
            if (lo >= 0xDC00 && lo < 0xE000) {
              // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10)
              // + 0x200 = 0x1F600. The extra ++i steps over the second unit.
              sarn::utf8::append(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), s);
              ++i;
              continue;
            }
          }
          // A surrogate without its partner has no UTF-8 form, so U+FFFD takes its place and the
          // rest of the text is kept.
          sarn::utf8::append((u >= 0xD800 && u < 0xE000) ? kReplacement : u, s);
        }
        out = Value(std::move(s));
        return Outcome::value;
      }
      case 0x8:
        if (!has(pos, std::uint64_t{info} + 1)) return fail("uid past the end");
        return Outcome::skip;  // archiver references mean nothing outside an archive
      // Type 0xC is read just like an array. A dictionary's length counts pairs, so it has twice
      // as many references.
      case 0xA:
      case 0xC:
      case 0xD: {
        const bool dict = (marker >> 4) == 0xD;
        std::uint64_t len;
        if (!length(pos, info, len)) return fail("container past the end");
        const std::uint64_t refs = dict ? len * 2 : len;
        // All references are shown to fit before the loops start, so readArray and readDict read
        // them without further checks.
        if (len > end_ || refs > (end_ - std::min(pos, end_)) / refSize_) return fail("container past the end");
        // The marks cover just the containers now being read, from the top down to this one.
        // Meeting one again is a cycle, while two siblings sharing a container is allowed.
        if (onPath_[static_cast<std::size_t>(ref)]) return fail("object graph has a cycle");
        if (!account(0)) return fail("property list too large");
        onPath_[static_cast<std::size_t>(ref)] = true;
        Outcome result = dict ? readDict(pos, len, depth, out) : readArray(pos, len, depth, out);
        // Cleared on failure as well as success, and needed so that a later sibling may refer to
        // the same container.
        onPath_[static_cast<std::size_t>(ref)] = false;
        return result;
      }
      default:
        return fail("unknown object type");
    }
  }

  Outcome readArray(std::size_t pos, std::uint64_t len, std::size_t depth, Value& out) {
    Array items;
    for (std::uint64_t i = 0; i < len; ++i) {
      Value v;
      const Outcome o = object(be(pos + i * refSize_, refSize_), depth + 1, v);
      if (o == Outcome::fail) return o;
      // Skipped elements close up, so an array of 1, null, 2 comes out with two items and later
      // indexes shift.
      if (o == Outcome::value) items.push_back(std::move(v));
    }
    out = Value(std::move(items));
    return Outcome::value;
  }

  // All key references come first, then all values in the same order. With 3 pairs and 1-byte
  // references, the first key is at `pos` and its value at `pos + 3`.
  Outcome readDict(std::size_t pos, std::uint64_t len, std::size_t depth, Value& out) {
    Dictionary entries;
    for (std::uint64_t i = 0; i < len; ++i) {
      Value k, v;
      if (object(be(pos + i * refSize_, refSize_), depth + 1, k) != Outcome::value || !k.is<std::string>())
        return fail("dictionary key is not text");
      const Outcome o = object(be(pos + (len + i) * refSize_, refSize_), depth + 1, v);
      if (o == Outcome::fail) return o;
      // A key whose value is skipped is left out entirely. If a key repeats, its last value wins.
      if (o == Outcome::value) entries.insert_or_assign(std::move(*k.get<std::string>()), std::move(v));
    }
    out = Value(std::move(entries));
    return Outcome::value;
  }

  std::span<const std::uint8_t> b_;
  Limits limits_;
  std::uint8_t offsetSize_ = 0, refSize_ = 0;
  std::size_t table_ = 0, count_ = 0, end_ = 0;
  std::size_t values_ = 0, payload_ = 0;
  std::vector<bool> onPath_;
  std::string error_;
};

// Binary form, written here so that every value survives exactly: texts with NUL characters, any
// 64-bit integer, dates as the double they are.

class BinaryWriter {
 public:
  explicit BinaryWriter(const Limits& limits) : limits_(limits) {}

  std::optional<Bytes> run(const Value& top) {
    if (!flatten(top, 0)) return std::nullopt;
    // The largest index decides the width: 256 objects end at index 255 and need one byte, 257
    // need two.
    refSize_ = widthFor(objects_.size() - 1);
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const auto& o : objects_) {
      offsets.push_back(out.size());
      write(out, o);
    }
    const std::uint64_t table = out.size();
    // The table starts after the last object, so its own position is larger than any offset in it
    // and gives a width that fits them all.
    const std::uint8_t offsetSize = widthFor(table);
    for (auto off : offsets) putBE(out, off, offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(0);  // sort version
    out.push_back(offsetSize);
    out.push_back(refSize_);
    putBE(out, objects_.size(), 8);
    putBE(out, 0, 8);  // the top object comes first
    putBE(out, table, 8);
    return out;
  }

 private:
  // One object of the flat list, with exactly one of the two pointers set. Both point into the
  // tree given to run(), which must stay unchanged until writing ends.
  struct Flat {
    const Value* value = nullptr;      // null for a dictionary key
    const std::string* key = nullptr;  // the key text
    std::vector<std::uint64_t> refs;   // arrays: elements; dictionaries: keys, then values
  };

  // Gives only powers of two, which `integer` relies on to encode the width as an exponent.
  static std::uint8_t widthFor(std::uint64_t v) {
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFFull) return 4;
    return 8;
  }
  static void putBE(Bytes& out, std::uint64_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // Numbers objects depth first, parent before children, so the top value is always object 0. For
  // ["a", ["b"]] the outer array is 0, "a" is 1, the inner array 2 and "b" 3. Returns false once
  // nesting passes maxDepth.
  bool flatten(const Value& v, std::size_t depth) {
    if (depth > limits_.maxDepth) return false;
    const std::size_t index = objects_.size();
    objects_.push_back(Flat{&v, nullptr, {}});
    if (const auto* a = v.get<Array>()) {
      std::vector<std::uint64_t> refs;
      for (const auto& item : *a) {
        // The next object's number is the present size of the list, so it must be noted before the
        // recursion adds to it.
        refs.push_back(objects_.size());
        if (!flatten(item, depth + 1)) return false;
      }
      // Stored by index after the children are done: a reference into `objects_` held across the
      // recursion would dangle when the vector grows.
      objects_[index].refs = std::move(refs);
    } else if (const auto* d = v.get<Dictionary>()) {
      std::vector<std::uint64_t> keys, values;
      for (const auto& [k, item] : *d) {
        keys.push_back(objects_.size());
        objects_.push_back(Flat{nullptr, &k, {}});
        values.push_back(objects_.size());
        if (!flatten(item, depth + 1)) return false;
      }
      // Keys and values were numbered alternately, but readers expect all key references ahead of
      // the values: {"x": 1} gives 1, 2 and two pairs give 1, 3, 2, 4.
      keys.insert(keys.end(), values.begin(), values.end());
      objects_[index].refs = std::move(keys);
    }
    return true;
  }

  // The counterpart of the reader's `length`: 14 fits into the type byte, so a text of 14 bytes
  // starts with 5E, while one of 15 starts with 5F 10 0F.
  static void marker(Bytes& out, std::uint8_t type, std::uint64_t length) {
    if (length < 15) {
      out.push_back(static_cast<std::uint8_t>(type << 4 | length));
      return;
    }
    out.push_back(static_cast<std::uint8_t>(type << 4 | 0x0F));
    integer(out, length);
  }
  static void integer(Bytes& out, std::uint64_t v) {
    // Non-negative values take the smallest width; negative ones are eight bytes, as readers expect.
    const std::uint8_t w = (v >> 63) ? 8 : widthFor(v);
    // The low bits hold the width as a power of two, so 4 bytes give 0x12. The value 128 is
    // written as 10 80, which reads back correctly because one-byte integers are unsigned.
    out.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(static_cast<unsigned>(w))));
    putBE(out, v, w);
  }
  static void text(Bytes& out, const std::string& raw) {
    // The decoding loop below does not check continuation bytes or the end of the text, so it
    // depends on getting well-formed UTF-8 from here.
    const std::string s = sarn::utf8::lossy(raw);
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      marker(out, 0x5, s.size());
      out.insert(out.end(), s.begin(), s.end());
      return;
    }
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      std::uint32_t cp;
      std::size_t n;
      if (c < 0x80) cp = c, n = 1;
      else if (c < 0xE0) cp = c & 0x1F, n = 2;
      else if (c < 0xF0) cp = c & 0x0F, n = 3;
      else cp = c & 0x07, n = 4;
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += n;
      if (cp >= 0x10000) {
        // The reverse of the reader's joining step: 0x1F600 leaves 0xF600, whose upper bits 0x3D
        // give D83D and whose lower ten bits 0x200 give DE00.
        cp -= 0x10000;
        units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
        units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        units.push_back(static_cast<std::uint16_t>(cp));
      }
    }
    // The length is in 16-bit units, so a character beyond 0xFFFF counts as two.
    marker(out, 0x6, units.size());
    for (auto u : units) putBE(out, u, 2);
  }

  void write(Bytes& out, const Flat& o) const {
    if (o.key) return text(out, *o.key);
    const Value& v = *o.value;
    if (const auto* s = v.get<std::string>()) {
      text(out, *s);
    } else if (const auto* i = v.get<std::int64_t>()) {
      // The bits are kept as they are, so a negative number arrives with its top bit set and takes
      // the eight-byte form.
      integer(out, std::bit_cast<std::uint64_t>(*i));
    } else if (const auto* d = v.get<double>()) {
      out.push_back(0x23);
      putBE(out, std::bit_cast<std::uint64_t>(*d), 8);
    } else if (const auto* b = v.get<bool>()) {
      out.push_back(*b ? 0x09 : 0x08);
    } else if (const auto* bytes = v.get<Bytes>()) {
      marker(out, 0x4, bytes->size());
      out.insert(out.end(), bytes->begin(), bytes->end());
    } else if (const auto* date = v.get<Date>()) {
      out.push_back(0x33);
      putBE(out, std::bit_cast<std::uint64_t>(date->sinceReference), 8);
    } else {
      const bool dict = v.is<Dictionary>();
      // `refs` holds keys and values together, while the marker of a dictionary wants the number
      // of pairs.
      marker(out, dict ? 0xD : 0xA, dict ? o.refs.size() / 2 : o.refs.size());
      for (auto r : o.refs) putBE(out, r, refSize_);
    }
  }

  Limits limits_;
  std::vector<Flat> objects_;
  std::uint8_t refSize_ = 1;
};

}  // namespace

ParseResult detail::parseBinary(std::span<const std::uint8_t> bytes, const Limits& limits) {
  return BinaryReader(bytes, limits).run();
}

// Returns nullopt when the value is nested deeper than `limits.maxDepth`.
std::optional<Bytes> toBinary(const Value& value, const Limits& limits) {
  BinaryWriter writer(limits);
  return writer.run(value);
}

}  // namespace sarn::platform::plist
