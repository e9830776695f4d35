/*
 * Manages the Guardian's profiles: which ones are enabled, the catalogue, the custom lists, and
 * the body files with their fetch records. Settings live in the shared defaults, as JSON bytes or
 * arrays of texts, and each body is a file named after its id in a directory of the group
 * container. fetchBody() checks a signature, writes the body and then records its tag and date;
 * bodyText() later inflates it and checks it as UTF-8. Custom lists come from parseCustom() and
 * addCustom() and need no fetch.
 */
#include <SarnVPNKit/guardian/profile_store.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/guardian/endpoints.hpp>

#include "guardian/host_text.hpp"
#include <SarnVPNKit/json_fields.hpp>

#include <runtime/base64.hpp>
#include <runtime/hex.hpp>
#include <runtime/utf8.hpp>

#include <openssl/evp.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utext.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_set>

#ifndef SARN_PROFILE_SIGNING_KEY
// The build may define the key; publicKeyHex() turns to it when the runtime has no key text of its
// own.
#define SARN_PROFILE_SIGNING_KEY ""
#endif

namespace sarn::kit {

using json_fields::json;

namespace {

std::shared_ptr<SharedDefaults> store() {
  const auto runtime = BrandRuntime::shared();
  return runtime ? runtime->defaults() : nullptr;
}

// No store, no value and text that does not parse all give none. The result can be of any JSON
// type, so its shape is still to be checked by whoever reads it.
std::optional<json> storedJSON(std::string_view key) {
  const auto s = store();
  if (!s) return std::nullopt;
  const auto bytes = s->dataForKey(key);
  if (!bytes) return std::nullopt;
  json j = json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void storeJSON(const json& j, std::string_view key) {
  const auto s = store();
  if (!s) return;
  std::string text;
  // dump() throws on text that is not UTF-8; leaving then keeps the value already stored.
  try {
    text = j.dump();
  } catch (const json::exception&) {
    return;  // a text that is not UTF-8 cannot be stored
  }
  s->setObject(Object(plist::Bytes(text.begin(), text.end())), key);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict: an even number of hex digits, nothing else.
std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexDigit(text[2 * i]);
    const int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make a byte, the high one first: "4a" is 4 * 16 + 10 = 74.
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Four random bytes give eight hex digits, the tail of a custom list's id.
std::string randomHex8() {
  std::array<unsigned char, 4> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // getrandom does not fail for four bytes once the pool is ready; fall back on the clock anyway.
    const auto t = static_cast<std::uint32_t>(platform::Date::now().sinceReference * 1e6);
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  return rt::hexText(bytes);
}

// The one UTF-8 check, applied only to the runs of non-ASCII bytes: a byte below 0x80 never lies
// inside a multi-byte sequence, so each run is checked on its own. Bodies are mostly ASCII, and
// skipping it eight bytes at a time keeps a 5 MB list cheap.
bool validText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes, so a hit means a non-ASCII byte
      // somewhere in this word, and the byte loop below walks up to it. The memcpy allows a start
      // at any alignment.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    const std::size_t start = i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) ++i;
    if (i > start && !sarn::utf8::valid(s.substr(start, i - start))) return false;
  }
  return true;
}

bool isLineBreakAt(std::string_view s, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  // length is set before true is returned and left untouched on false. It lets parseCustom() step
  // over a break in one go, so "\r\n" is one break of 2 bytes and not two lines.
  if (c == '\n' || c == '\v' || c == '\f') return (length = 1), true;
  if (c == '\r') return (length = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1), true;
  // U+0085 is C2 85 in UTF-8, and U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The index tests
  // keep a sequence cut off at the end from being read past.
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return (length = 2), true;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return (length = 3), true;
  return false;
}

bool asciiLetterOrDigit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

struct BreakIteratorClose {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
struct UTextClose {
  void operator()(UText* t) const { utext_close(t); }
};

// Calls `visit(character, letterOrDigit)` for each character of the text as a reader sees it (an
// extended grapheme cluster, so "e" with a combining accent is one). It is a letter or a digit when
// its first code point is alphabetic or a decimal digit in Unicode; an emoji, a mark on its own, a
// control character or an ill-formed byte is neither. A character that also carries an ASCII
// symbol (a prepended mark before "/") never counts, so nothing kept can be a path separator.
template <typename Visit>
void forEachCharacter(std::string_view text, Visit&& visit) {
  // In pure ASCII the one character of two bytes is "\r\n", so this path needs no ICU and still
  // agrees with the cluster rules.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::size_t length = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
      visit(text.substr(i, length), asciiLetterOrDigit(static_cast<unsigned char>(text[i])));
      i += length - 1;
    }
    return;
  }
  UErrorCode error = U_ZERO_ERROR;
  // Opened once for each thread and reused, since a break iterator holds a text and a position and
  // cannot serve two threads at a time.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> characters(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &error));
  std::unique_ptr<UText, UTextClose> utext;
  // ICU gives boundaries as 32-bit numbers, so a longer text takes the path without it.
  if (characters && text.size() <= INT32_MAX) {
    error = U_ZERO_ERROR;
    utext.reset(utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &error));
    if (U_SUCCESS(error)) ubrk_setUText(characters.get(), utext.get(), &error);
    if (U_FAILURE(error)) utext.reset();
  }
  const auto classify = [](std::string_view c) {
    char32_t first = 0;
    std::size_t bad = 0;
    if (sarn::utf8::decode(c, 0, first, bad) == 0 || !sarn::utf8::valid(c)) return false;
    if (!u_isUAlphabetic(static_cast<UChar32>(first)) && !u_isdigit(static_cast<UChar32>(first))) return false;
    return std::all_of(c.begin(), c.end(), [](char b) {
      const auto u = static_cast<unsigned char>(b);
      return u >= 0x80 || asciiLetterOrDigit(u);
    });
  };
  if (!utext) {
    // Without ICU's rules (it failed to start), one code point at a time.
    for (std::size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      std::size_t bad = 0;
      const std::size_t n = sarn::utf8::decode(text, i, cp, bad);
      // An ill-formed spot advances by the bytes decode() reports as bad, but by one at least, so
      // the loop comes to an end.
      const std::size_t length = n ? n : std::max<std::size_t>(bad, 1);
      visit(text.substr(i, length), n != 0 && classify(text.substr(i, length)));
      i += length;
    }
    return;
  }
  std::int32_t start = ubrk_first(characters.get());
  // Boundaries are byte offsets, because the text was opened as UTF-8: "aü" gives 0, 1 and 3,
  // hence pieces of 1 and 2 bytes.
  for (std::int32_t end = ubrk_next(characters.get()); end != UBRK_DONE; start = end, end = ubrk_next(characters.get())) {
    const auto c = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    visit(c, classify(c));
  }
  // The iterator outlives this text: leave it on an empty one.
  static const UChar kNothing[1] = {0};
  error = U_ZERO_ERROR;
  ubrk_setText(characters.get(), kNothing, 0, &error);
}

struct IdnaClose {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The ASCII form (IDNA, UTS #46 without the transitional mappings) of a name with non-ASCII
// letters, as block lists hold names and resolvers see them; none when it has no valid form.
std::optional<std::string> asciiName(const std::string& name) {
  UErrorCode error = U_ZERO_ERROR;
  thread_local std::unique_ptr<UIDNA, IdnaClose> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &error));
  if (!idna || name.size() > 1024) return std::nullopt;
  char out[1024];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  error = U_ZERO_ERROR;
  const std::int32_t length = uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<std::int32_t>(name.size()), out,
                                                     static_cast<std::int32_t>(sizeof out), &info, &error);
  // Faults in the name itself show in info.errors while error stays a success, so both are tested.
  // A result that does not fit the buffer fails as an overflow.
  if (U_FAILURE(error) || info.errors != 0 || length <= 0) return std::nullopt;
  return std::string(out, static_cast<std::size_t>(length));
}

// Letters and digits in the Unicode sense, ".", "-", "_"; a name with other letters than ASCII
// ones becomes its ASCII form, so a pasted "bücher.example" matches what the resolver asks for.
std::optional<std::string> hostName(std::string host) {
  const auto plain = [](const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return asciiLetterOrDigit(c) || c == '.' || c == '-' || c == '_';
    });
  };
  if (plain(host)) return host;
  bool ok = true;
  forEachCharacter(host, [&](std::string_view c, bool letterOrDigit) {
    ok = ok && (letterOrDigit || c == "." || c == "-" || c == "_");
  });
  if (!ok) return std::nullopt;
  auto converted = asciiName(host);
  // Tested again because the mapping can bring in ASCII symbols that the input did not have.
  // "bücher.example" becomes "xn--bcher-kva.example" and passes.
  if (!converted || !plain(*converted)) return std::nullopt;
  return converted;
}

std::optional<std::string> customHost(std::string_view line) {
  line = line.substr(0, line.find('#'));
  line = trimSpacesAndTabs(line);
  if (line.empty()) return std::nullopt;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size() && words.size() < 2;) {
    const auto end = line.find_first_of(" \t", i);
    words.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = line.find_first_not_of(" \t", end);
  }
  std::string_view word = words[0];
  if (words.size() >= 2 && (word == "0.0.0.0" || word == "127.0.0.1" || word == "::" || word == "::1")) word = words[1];
  std::string host = hosttext::lower(word);
  const auto first = host.find_first_not_of('.');
  host = first == std::string::npos ? std::string() : host.substr(first, host.find_last_not_of('.') - first + 1);
  while (host.starts_with("*.")) host.erase(0, 2);
  if (host.find('/') != std::string::npos) {
    const std::string url = host.find("://") == std::string::npos ? "http://" + host : host;
    if (auto h = hosttext::extractHost(url)) host = std::string(*h);
  }
  if (host.find('.') == std::string::npos || host == "localhost") return std::nullopt;
  return hostName(std::move(host));
}

}  // namespace

// ---- GuardianGzip ----

bool GuardianGzip::isGzip(std::string_view b) {
  // 10 bytes of header, at least 1 of data and 8 of trailer make 19. inflate() leans on this for
  // its fixed offsets and for b.size() - 8.
  return b.size() >= 19 && static_cast<unsigned char>(b[0]) == 0x1F && static_cast<unsigned char>(b[1]) == 0x8B;
}

// Steps over the header fields by hand, then inflates the raw data piece by piece into a buffer
// that grows up to the limit. A broken header, an early end or an output above limit gives none;
// exactly limit bytes still pass.
std::optional<std::string> GuardianGzip::inflate(std::string_view b, std::size_t limit) {
  if (!isGzip(b) || b[2] != 8) return std::nullopt;
  const auto flags = static_cast<unsigned char>(b[3]);
  std::size_t pos = 10;
  if (flags & 4) {
    // Two bytes, the low one first: 05 00 gives 5, so the next field starts at 17.
    const std::size_t xlen = static_cast<unsigned char>(b[10]) | (std::size_t{static_cast<unsigned char>(b[11])} << 8);
    pos = 12 + xlen;
  }
  // The file name (8) and the comment (16) both end in a zero byte and come in this order, so one
  // loop skips either or both.
  for (unsigned char field : {8, 16}) {
    if (!(flags & field)) continue;
    const auto zero = pos < b.size() ? b.find('\0', pos) : std::string_view::npos;
    if (zero == std::string_view::npos) return std::nullopt;  // runs past the end
    pos = zero + 1;
  }
  if (flags & 2) pos += 2;
  // An extra field whose length points too far is caught here, before the subtraction below could
  // wrap.
  if (pos >= b.size() - 8) return std::nullopt;
  const std::string_view deflated = b.substr(pos, b.size() - 8 - pos);

  z_stream z{};
  // Negative window bits mean raw deflate data, as header and trailer are already cut off.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  // The trailer's length is a hint only: a forged one costs at most `limit`.
  const std::uint32_t isize = static_cast<unsigned char>(b[b.size() - 4]) |
                              (std::uint32_t{static_cast<unsigned char>(b[b.size() - 3])} << 8) |
                              (std::uint32_t{static_cast<unsigned char>(b[b.size() - 2])} << 16) |
                              (std::uint32_t{static_cast<unsigned char>(b[b.size() - 1])} << 24);
  std::string out;
  // The one byte above limit tells an output that is too long from one that just fits. With 1000
  // packed bytes and a trailer that says 10000, the buffer starts at 10000, given a higher limit.
  out.resize(std::min<std::size_t>(std::max<std::size_t>({isize, deflated.size() * 2, 4096}), limit + 1));
  std::size_t produced = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  std::size_t inLeft = deflated.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (produced == out.size()) {
      if (out.size() > limit) return std::nullopt;
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    // zlib counts in uInt, so large sizes are passed in parts. next_in is not set again, since
    // zlib moves it on itself.
    const auto inChunk = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
    const auto outChunk = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
    z.avail_in = inChunk;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = outChunk;
    rc = ::inflate(&z, Z_NO_FLUSH);
    produced += outChunk - z.avail_out;
    inLeft -= inChunk - z.avail_in;
    // Z_BUF_ERROR with a full output is no failure: the next round grows the buffer.
    if (rc == Z_BUF_ERROR && z.avail_out != 0) return std::nullopt;  // the input ended early
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::nullopt;
    if (produced > limit) return std::nullopt;
  }
  out.resize(produced);
  return out;
}

// ---- settings ----

std::set<std::string> GuardianProfileStore::enabled() {
  const auto s = store();
  if (!s) return {};
  const auto ids = s->stringArrayForKey(enabledKey);
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

void GuardianProfileStore::setEnabled(const std::set<std::string>& ids) {
  const auto s = store();
  if (!s) return;
  Object::Array array;
  for (const auto& id : ids) array.emplace_back(id);
  s->setObject(Object(std::move(array)), enabledKey);
}

bool GuardianProfileStore::updateEnabled(const std::function<void(std::set<std::string>&)>& change) {
  const auto s = store();
  if (!s) return false;
  const std::string key(enabledKey);
  // The set is read from the values update() hands in and returned as its result. Separate calls
  // of enabled() and setEnabled() could overwrite a change made between them.
  return s->update({key}, [&](const SharedDefaults::Current& current) -> std::optional<SharedDefaults::Changes> {
    std::set<std::string> ids;
    // A value that is not an array counts as an empty set, and items that are not texts are
    // dropped, so the change still goes through.
    if (const auto it = current.find(key); it != current.end() && it->second && it->second->is<plist::Array>())
      for (const auto& item : *it->second->get<plist::Array>())
        if (item.is<std::string>()) ids.insert(*item.get<std::string>());
    change(ids);
    Object::Array array;
    for (const auto& id : ids) array.emplace_back(id);
    return SharedDefaults::Changes{{key, Object(std::move(array))}};
  });
}

std::optional<std::string> GuardianProfileStore::loadError(std::string_view id) {
  const auto s = store();
  if (!s) return std::nullopt;
  const auto errors = s->dictionaryForKey(errorsKey);
  if (!errors) return std::nullopt;
  std::optional<std::string> found;
  // The loop runs on after a match, because one value that is not a text makes the whole
  // dictionary count as unreadable.
  for (const auto& [key, value] : *errors) {
    if (!value.is<std::string>()) return std::nullopt;
    if (key == id) found = *value.get<std::string>();
  }
  return found;
}

std::optional<GuardianProfileCatalogue> GuardianProfileStore::catalogue() {
  const auto j = storedJSON(catalogueKey);
  if (!j) return std::nullopt;
  return GuardianProfileCatalogue::fromJSON(*j);
}

void GuardianProfileStore::setCatalogue(const std::optional<GuardianProfileCatalogue>& catalogue) {
  if (catalogue) return storeJSON(catalogue->toJSON(), catalogueKey);
  if (const auto s = store()) s->removeObjectForKey(catalogueKey);
}

std::vector<GuardianProfile> GuardianProfileStore::custom() {
  const auto j = storedJSON(customKey);
  if (!j || !j->is_array()) return {};
  std::vector<GuardianProfile> out;
  for (const auto& e : *j) {
    auto p = GuardianProfile::fromJSON(e);
    // All or nothing: one entry that cannot be read gives an empty result.
    if (!p) return {};
    out.push_back(std::move(*p));
  }
  return out;
}

void GuardianProfileStore::setCustom(const std::vector<GuardianProfile>& lists) {
  json j = json::array();
  for (const auto& p : lists) j.push_back(p.toJSON());
  storeJSON(j, customKey);
}

GuardianProfileStore::MetaMap GuardianProfileStore::meta() {
  const auto j = storedJSON(metaKey);
  if (!j || !j->is_object()) return {};
  MetaMap out;
  for (const auto& [id, value] : j->items()) {
    json_fields::Reader r(value);
    Meta m;
    m.etag = r.optionalText("etag");
    m.fetchedAt = r.date("fetchedAt");
    // One bad record empties the map; fetchBody() then finds no earlier date or tag and asks for
    // the body without conditions.
    if (!r.ok()) return {};
    out.emplace(id, std::move(m));
  }
  return out;
}

void GuardianProfileStore::setMeta(const MetaMap& map) {
  json j = json::object();
  for (const auto& [id, m] : map) {
    const auto when = json_fields::number(m.fetchedAt.sinceReference);
    if (!when) continue;
    json entry{{"fetchedAt", *when}};
    if (m.etag) entry["etag"] = *m.etag;
    j[id] = std::move(entry);
  }
  storeJSON(j, metaKey);
}

// Catalogue profiles come first, without the space ones, then the custom lists; bundles are not
// included. profile() and name() search this list, so they find no space profile of the catalogue
// and take the first match for an id.
std::vector<GuardianProfile> GuardianProfileStore::all() {
  std::vector<GuardianProfile> out;
  if (auto c = catalogue())
    for (auto& p : c->profiles)
      if (!p.isSpace()) out.push_back(std::move(p));
  for (auto& p : custom()) out.push_back(std::move(p));
  return out;
}

std::optional<GuardianProfile> GuardianProfileStore::profile(std::string_view id) {
  for (auto& p : all())
    if (p.id == id) return std::move(p);
  return std::nullopt;
}

std::optional<std::string> GuardianProfileStore::name(std::string_view id) {
  if (auto p = profile(id)) return p->name;
  return std::nullopt;
}

std::set<std::string> GuardianProfileStore::selectedCountries() {
  std::set<std::string> out;
  for (const auto& id : enabled()) {
    // A profile with nothing but an id is enough for countryCode(). "country:de" and "country:DE"
    // merge into one "DE".
    GuardianProfile p;
    p.id = id;
    if (auto code = p.countryCode()) out.insert(*code);
  }
  return out;
}

// ---- body files ----

std::optional<platform::SharedFiles> GuardianProfileStore::directory(bool create) {
  const auto runtime = BrandRuntime::shared();
  if (!runtime) return std::nullopt;
  const auto root = runtime->groupContainerURL();
  if (!root) return std::nullopt;
  auto files = platform::SharedFiles::open(*root);
  if (!files) return std::nullopt;
  auto dir = create ? files.value->subdirectory(directoryName) : files.value->existingSubdirectory(directoryName);
  if (!dir) return std::nullopt;
  return std::move(*dir.value);
}

std::string GuardianProfileStore::fileName(std::string_view id) {
  std::string out;
  out.reserve(id.size() + 5);
  // "custom:1a2b3c4d" gives "custom_1a2b3c4d.body" and ".." gives "__.body", so an id cannot name
  // another directory.
  forEachCharacter(id, [&](std::string_view c, bool letterOrDigit) {
    if (letterOrDigit || c == "-" || c == "_") out += c;
    else out += '_';
  });
  return out + ".body";
}

bool GuardianProfileStore::hasBody(std::string_view id) {
  const auto dir = directory(false);
  if (!dir) return false;
  struct stat st {};
  // The entry itself is examined, so a symbolic link does not count as a body.
  return ::fstatat(dir->descriptor(), fileName(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> GuardianProfileStore::bodyData(std::string_view id) {
  const auto dir = directory(false);
  if (!dir) return std::nullopt;
  auto read = dir->read(fileName(id), maxBodyBytes);
  if (read.status != platform::FileRead::Status::ok) return std::nullopt;
  return std::move(read.bytes);
}

// Bodies are stored as fetched, so a packed one is inflated at each read; the UTF-8 check comes
// after that, on the final text.
std::optional<std::string> GuardianProfileStore::bodyText(std::string_view id) {
  auto bytes = bodyData(id);
  if (!bytes) return std::nullopt;
  if (GuardianGzip::isGzip(*bytes)) {
    bytes = GuardianGzip::inflate(*bytes);
    if (!bytes) return std::nullopt;
  }
  if (!validText(*bytes)) return std::nullopt;
  return bytes;
}

void GuardianProfileStore::removeBody(std::string_view id) {
  if (const auto dir = directory(true)) (void)dir->remove(fileName(id));
  // The record goes with the file: a date or tag kept here would describe a body that is gone.
  auto map = meta();
  if (const auto it = map.find(id); it != map.end()) map.erase(it);
  setMeta(map);
}

// ---- fetches ----

std::string GuardianProfileStore::catalogueURL() { return GuardianEndpoints::catalogue(); }

std::string GuardianProfileStore::bodyURL(std::string_view id) {
  // The characters a path segment may hold stay (":" and "@" among them); "/" does not, so the
  // identifier is one segment, and neither do "." and ".." alone, which a URL parser would resolve.
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dots = id == "." || id == "..";
  std::string segment;
  segment.reserve(id.size());
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    // "region:eu/west" ends in "region:eu%2Fwest", and ".." becomes "%2E%2E".
    if (asciiLetterOrDigit(c) || (std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos && !dots)) {
      segment += ch;
    } else {
      segment += '%';
      segment += kHex[c >> 4];
      segment += kHex[c & 15];
    }
  }
  return catalogueURL() + "/" + segment;
}

std::string GuardianProfileStore::publicKeyHex() {
  if (const auto runtime = BrandRuntime::shared())
    if (auto key = runtime->infoString(signingKeyKey); key && !key->empty()) return *key;
  return SARN_PROFILE_SIGNING_KEY;
}

bool GuardianProfileStore::verify(std::string_view body, std::string_view signature) {
  return verify(body, signature, publicKeyHex());
}

// Checks an Ed25519 signature of the body. The key is 32 bytes in hex, the signature 64 bytes in
// hex or base64, with blanks around it ignored. Any failure to decode or to set up gives false,
// the same as a signature that does not match.
bool GuardianProfileStore::verify(std::string_view body, std::string_view signature, std::string_view keyHex) {
  const auto key = decodeHex(keyHex);
  if (!key || key->size() != 32) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  if (!pkey) return false;
  const auto text = trimSpacesAndTabs(signature);
  std::string sig;
  // Hex goes first, because 128 hex digits are well-formed base64 too and would decode to 96
  // bytes. A signature of 64 bytes in padded base64 ends in "==" and so does not pass as hex.
  if (auto hex = decodeHex(text)) {
    sig = std::move(*hex);
  } else if (auto b64 = sarn::base64::decode(text)) {
    sig.assign(b64->begin(), b64->end());
  } else {
    return false;
  }
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named and the body has to be passed in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
}

namespace {

// Needs a brand runtime: both callers below return early without one.
platform::HttpRequest profileRequest(std::string url, std::chrono::seconds timeout) {
  platform::HttpRequest r;
  r.url = std::move(url);
  r.headers = {{"Cache-Control", "no-cache"}, {"X-App-Key", BrandRuntime::shared()->cashierKey()}};
  r.limits.connect = timeout;
  r.limits.idle = timeout;
  r.limits.total = timeout;
  r.limits.maxBodyBytes = GuardianProfileStore::maxBodyBytes;
  return r;
}

}  // namespace

std::optional<GuardianProfileCatalogue> GuardianProfileStore::fetchCatalogue(const platform::HttpClient& session) {
  if (!BrandRuntime::shared()) return std::nullopt;
  const auto result = session.perform(profileRequest(catalogueURL(), std::chrono::seconds(15)));
  if (!result.ok() || result.response->status != 200) return std::nullopt;
  auto c = GuardianProfileCatalogue::fromJSONText(result.response->body);
  if (!c) return std::nullopt;
  // Stored once it has parsed, so a bad answer leaves the earlier catalogue in place.
  setCatalogue(*c);
  return c;
}

// Returns none on success and an error otherwise. A body that is still fresh ends the call without
// a request unless force is set. After that, a 200 has to pass the signature check before the file
// and then the record are written, and a 304 just renews the record. Each error leaves the record
// as it was.
std::optional<GuardianProfileStore::FetchError> GuardianProfileStore::fetchBody(std::string_view id,
                                                                                const platform::HttpClient& session,
                                                                                bool force, platform::Date now) {
  if (!BrandRuntime::shared()) return FetchError::failed;
  auto map = meta();
  const auto priorIt = map.find(id);
  const std::optional<Meta> prior = priorIt == map.end() ? std::nullopt : std::optional<Meta>(priorIt->second);
  const bool haveBody = hasBody(id);
  if (!force && haveBody && prior && now.since(prior->fetchedAt) < freshSeconds) return std::nullopt;

  auto request = profileRequest(bodyURL(id), std::chrono::seconds(30));
  // The tag is sent just when the body is on disk; otherwise a 304 would leave the caller with no
  // body at all.
  if (haveBody && prior && prior->etag) request.headers.emplace_back("If-None-Match", *prior->etag);
  const auto result = session.perform(request);
  if (!result.ok()) {
    using namespace platform::url_error;
    const int code = result.error->code;
    const bool offline = code == kNotConnectedToInternet || code == kTimedOut || code == kCannotConnectToHost ||
                         code == kNetworkConnectionLost;
    return offline ? FetchError::offline : FetchError::failed;
  }
  const auto& response = *result.response;
  if (response.status == 200) {
    std::string signature;
    // The first header present is used, even if a later one would verify. With none of them the
    // signature stays empty and fails the length test.
    for (const char* header : {"X-Signature-Ed25519", "X-Signature", "X-SarnShield-Signature", "Signature"}) {
      if (auto v = response.header(header)) {
        signature = std::move(*v);
        break;
      }
    }
    // Checked over the bytes as received, before any unpacking and before anything is written.
    if (!verify(response.body, signature)) return FetchError::badSignature;
    const auto dir = directory(true);
    // A body that cannot be kept is not recorded as fetched, so the next fetch tries again.
    if (!dir || !dir->write(fileName(id), response.body)) return FetchError::failed;
    map[std::string(id)] = Meta{response.header("ETag"), now};
    setMeta(map);
    return std::nullopt;
  }
  if (response.status == 304) {
    // Nothing new came, so the old tag is kept and the date moves to now, which starts the fresh
    // period again.
    map[std::string(id)] = Meta{prior ? prior->etag : std::nullopt, now};
    setMeta(map);
    return std::nullopt;
  }
  return FetchError::failed;
}

// ---- custom lists ----

std::vector<std::string> GuardianProfileStore::parseCustom(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  auto take = [&](std::string_view line) {
    if (line.empty()) return;
    auto host = customHost(line);
    // insert() tells whether the host is new, so a repeated host keeps its first place and does
    // not count towards customCap.
    if (host && seen.insert(*host).second) out.push_back(std::move(*host));
  };
  for (std::size_t i = 0; i < text.size() && out.size() < customCap;) {
    std::size_t length = 0;
    if (isLineBreakAt(text, i, length)) {
      take(text.substr(start, i - start));
      // In "a.com\r\nb.com" the break at 5 has length 2, so the next line starts at 7.
      i += length;
      start = i;
    } else {
      ++i;
    }
  }
  // A text that ends in a line break leaves start at its size, so there is no last line to take.
  if (out.size() < customCap && start < text.size()) take(text.substr(start));
  return out;
}

std::optional<GuardianProfile> GuardianProfileStore::addCustom(std::string_view name,
                                                              const std::vector<std::string>& hosts) {
  GuardianProfile p;
  p.id = "custom:" + randomHex8();
  p.name = std::string(name);
  p.kind = "domains";
  p.entries = static_cast<std::int64_t>(hosts.size());
  std::string body;
  for (const auto& h : hosts) {
    if (!body.empty()) body += '\n';
    body += h;
  }
  const auto dir = directory(true);
  // The body is written first: if that fails, no list entry and no enabled id is left behind
  // without a file.
  if (!dir || !dir->write(fileName(p.id), body)) return std::nullopt;
  auto lists = custom();
  lists.push_back(p);
  setCustom(lists);
  updateEnabled([&](std::set<std::string>& on) { on.insert(p.id); });
  return p;
}

// The profile leaves the list and the enabled set before its file goes, so no listed profile is
// without its body in between.
void GuardianProfileStore::removeCustom(std::string_view id) {
  auto lists = custom();
  std::erase_if(lists, [&](const GuardianProfile& p) { return p.id == id; });
  setCustom(lists);
  updateEnabled([&](std::set<std::string>& on) { on.erase(std::string(id)); });
  removeBody(id);
}

}  // namespace sarn::kit
