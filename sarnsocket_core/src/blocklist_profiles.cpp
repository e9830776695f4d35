// Protection profiles: host-list and range profiles, country profiles and the region groups.
#include "blocklist_internal.hpp"
#include "policy_text.hpp"
#include "sarnsocket/text.hpp"

#include <algorithm>
#include <array>

namespace ss::blocklist {

namespace pt = ss::policy_text;

namespace {

using Code = std::array<char, 2>;

// The parameter type fixes the literal at two characters plus its terminator, so a code of another
// length does not compile. Letter case is not checked here.
constexpr Code cc(const char (&s)[3]) { return {s[0], s[1]}; }

constexpr std::array EU = {cc("AT"), cc("BE"), cc("BG"), cc("HR"), cc("CY"), cc("CZ"), cc("DK"), cc("EE"), cc("FI"),
                           cc("FR"), cc("DE"), cc("GR"), cc("HU"), cc("IE"), cc("IT"), cc("LV"), cc("LT"), cc("LU"),
                           cc("MT"), cc("NL"), cc("PL"), cc("PT"), cc("RO"), cc("SK"), cc("SI"), cc("ES"), cc("SE")};
// Groups may overlap: CN, HK and MO are also in CHINA, and AU and NZ are also in FIVE_EYES. Each
// group is looked up on its own, so a code added to one does not reach the others.
constexpr std::array APAC = {cc("AU"), cc("BD"), cc("BN"), cc("BT"), cc("KH"), cc("CN"), cc("FJ"), cc("HK"), cc("ID"),
                             cc("IN"), cc("JP"), cc("KR"), cc("LA"), cc("LK"), cc("MO"), cc("MV"), cc("MN"), cc("MM"),
                             cc("MY"), cc("NP"), cc("NZ"), cc("PG"), cc("PH"), cc("PK"), cc("SG"), cc("TW"), cc("TH"),
                             cc("TL"), cc("VN"), cc("KP"), cc("WS"), cc("TO"), cc("VU"), cc("SB"), cc("FM"), cc("KI"),
                             cc("PW"), cc("MH"), cc("NR"), cc("TV"), cc("NC"), cc("PF"), cc("GU"), cc("MP"), cc("AS"),
                             cc("CK"), cc("NU"), cc("NF")};
constexpr std::array CHINA = {cc("CN"), cc("HK"), cc("MO")};
constexpr std::array LATAM = {cc("AR"), cc("BO"), cc("BR"), cc("CL"), cc("CO"), cc("CR"), cc("CU"), cc("DO"), cc("EC"),
                              cc("SV"), cc("GT"), cc("HT"), cc("HN"), cc("MX"), cc("NI"), cc("PA"), cc("PY"), cc("PE"),
                              cc("PR"), cc("UY"), cc("VE"), cc("BZ"), cc("GY"), cc("SR"), cc("JM"), cc("TT"), cc("BS"),
                              cc("BB"), cc("AG"), cc("AW"), cc("BQ"), cc("CW"), cc("DM"), cc("GD"), cc("GP"), cc("KN"),
                              cc("KY"), cc("LC"), cc("MF"), cc("MQ"), cc("MS"), cc("SX"), cc("TC"), cc("VC"), cc("VG"),
                              cc("VI"), cc("AI"), cc("BL"), cc("GF"), cc("FK")};
constexpr std::array RUSSIA = {cc("RU"), cc("BY")};
constexpr std::array AFRICA = {cc("DZ"), cc("AO"), cc("BJ"), cc("BW"), cc("BF"), cc("BI"), cc("CM"), cc("CV"), cc("CF"),
                               cc("TD"), cc("KM"), cc("CG"), cc("CD"), cc("CI"), cc("DJ"), cc("EG"), cc("GQ"), cc("ER"),
                               cc("SZ"), cc("ET"), cc("GA"), cc("GM"), cc("GH"), cc("GN"), cc("GW"), cc("KE"), cc("LS"),
                               cc("LR"), cc("LY"), cc("MG"), cc("MW"), cc("ML"), cc("MR"), cc("MU"), cc("MA"), cc("MZ"),
                               cc("NA"), cc("NE"), cc("NG"), cc("RW"), cc("ST"), cc("SN"), cc("SC"), cc("SL"), cc("SO"),
                               cc("ZA"), cc("SS"), cc("SD"), cc("TZ"), cc("TG"), cc("TN"), cc("UG"), cc("ZM"), cc("ZW"),
                               cc("EH"), cc("RE"), cc("YT"), cc("SH")};
constexpr std::array FIVE_EYES = {cc("US"), cc("GB"), cc("CA"), cc("AU"), cc("NZ")};
constexpr std::array SANCTIONED = {cc("IR"), cc("KP"), cc("SY"), cc("CU"), cc("RU"), cc("BY")};
constexpr std::array MIDDLE_EAST = {cc("AE"), cc("BH"), cc("EG"), cc("IL"), cc("IQ"), cc("IR"), cc("JO"), cc("KW"),
                                    cc("LB"), cc("OM"), cc("PS"), cc("QA"), cc("SA"), cc("SY"), cc("TR"), cc("YE")};

// The span does not own its codes, so it must refer to an array with static storage, as the ones
// above have.
struct Group {
  std::string_view name;
  std::span<const Code> codes;
};
// Keys are compared exactly and in lower case. They carry no "region:" prefix, because set_profile
// strips it before the lookup.
constexpr Group GROUPS[] = {{"eu", EU},         {"apac", APAC},           {"china", CHINA},
                            {"latam", LATAM},   {"russia", RUSSIA},       {"africa", AFRICA},
                            {"five-eyes", FIVE_EYES}, {"sanctioned", SANCTIONED}, {"middle-east", MIDDLE_EAST}};

// Names that hosts files commonly give to the machine itself. Keep them in lower case, since
// parse_profile_body compares them with a lower-cased token; a match is skipped so that an
// imported hosts file does not list them.
constexpr std::string_view LOCAL_NAMES[] = {"local",         "localhost",    "localhost.localdomain", "broadcasthost",
                                            "ip6-localhost", "ip6-loopback", "ip6-localnet"};

bool is_address(std::string_view s) { return pt::parse_address(s).has_value(); }

}  // namespace

// The result points at static data and stays valid for the whole run. An unknown name gives an
// empty span, which set_profile ends up reporting as "err:no codes".
std::span<const std::array<char, 2>> region_group(std::string_view name) {
  for (const auto& g : GROUPS)
    if (g.name == name) return g.codes;
  return {};
}

// Anything that is not two ASCII letters after trimming is dropped without an error: " de " adds
// DE, while "usa" and "d1" add nothing. Callers notice bad input only by the vector staying empty.
void push_country_code(std::vector<std::array<char, 2>>& codes, std::string_view text) {
  std::string_view t = sarn::utf8::trim_space(text);
  if (t.size() != 2) return;
  Code c{};
  for (int i = 0; i < 2; ++i) {
    char ch = t[static_cast<std::size_t>(i)];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') return;
    c[static_cast<std::size_t>(i)] = ch;
  }
  // Keeps the first occurrence and the input order, so "de,DE,fr" gives DE, FR. The count that
  // set_profile returns is therefore one of distinct codes.
  if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
}

// A list profile's body compiled, with its skipped count; or the unknown-kind error.
struct ProfileBody {
  std::shared_ptr<const BlockList> list;
  std::uint64_t skipped = 0;
};

// Empty means the kind is unknown and nothing else. Unusable lines do not fail the parse; they
// only raise the skipped count.
std::optional<ProfileBody> parse_profile_body(std::string_view kind, std::string_view body) {
  bool domains = kind == "domains";
  if (!domains && kind != "ranges") return std::nullopt;
  ListBuilder b;
  std::uint16_t idx = b.category_index("profile");
  std::uint64_t skipped = 0;
  std::size_t pos = 0;
  // A position equal to the size still gets a pass, and the last line moves it to size + 1 to end
  // the loop. For "a.com\n" the first pass sets pos to 6, the second sees an empty line and sets
  // it to 7.
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A '#' starts a comment anywhere in the line, so "a.com # note" leaves "a.com", and a pure
    // comment line becomes blank and is not counted as skipped.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = sarn::utf8::trim_space(line);
    if (line.empty()) continue;
    std::vector<std::string_view> tokens;
    pt::split_white_space(line, "", [&](std::string_view t) { tokens.push_back(t); });
    std::span<const std::string_view> chosen;
    if (tokens.size() == 1) {
      chosen = tokens;
    } else if (domains && is_address(tokens[0])) {
      chosen = std::span<const std::string_view>(tokens).subspan(1);
    } else {
      // Any other line with several tokens counts as one skip, however many tokens it holds.
      ++skipped;
      continue;
    }
    for (std::string_view tok : chosen) {
      // A slash marks a network range, which belongs in a "ranges" body and is skipped in a
      // "domains" body.
      if (tok.find('/') != std::string_view::npos) {
        if (domains) ++skipped;
        else b.add_entry(tok, idx);
        continue;
      }
      std::string_view t = tok;
      while (!t.empty() && t[0] == '=') t.remove_prefix(1);
      if (is_address(t)) {
        if (domains) ++skipped;
        else b.add_entry(tok, idx);
        continue;
      }
      if (!domains) {
        ++skipped;
        continue;
      }
      std::string lower = text::ascii_lower_copy(tok);
      if (std::find(std::begin(LOCAL_NAMES), std::end(LOCAL_NAMES), lower) != std::end(LOCAL_NAMES)) {
        ++skipped;
        continue;
      }
      b.add_entry(tok, idx);
    }
  }
  // The builder keeps a skip count of its own, so the reported figure is the sum of the lines and
  // tokens refused here and that count.
  std::uint64_t total_skipped = skipped + b.skipped();
  return ProfileBody{std::make_shared<const BlockList>(b.build(0, std::nullopt)), total_skipped};
}

// Copy, change, publish: the loaded map is left untouched because readers may still hold it. The
// write lock covers load to store, otherwise two writers could start from the same map and one
// change would be lost.
void remove_country_profile(std::string_view id) {
  std::lock_guard lock(COUNTRY_PROFILES.write_mutex());
  auto cur = COUNTRY_PROFILES.load();
  if (!cur || cur->find(id) == cur->end()) return;
  auto next = std::make_shared<CountryProfiles>(*cur);
  next->erase(next->find(id));
  // The last removal clears the slot instead of storing an empty map, so "no profiles" is
  // represented by a null pointer, which the code here checks for.
  if (next->empty())
    COUNTRY_PROFILES.clear();
  else
    COUNTRY_PROFILES.store(std::move(next));
}

namespace {

// Takes the CUSTOM_PROFILES write lock itself, so it must not be called with that lock held.
// set_profile calls it after its country block has closed, which keeps the two locks from being
// nested.
void remove_custom_profile(std::string_view id) {
  std::lock_guard lock(CUSTOM_PROFILES.write_mutex());
  auto cur = CUSTOM_PROFILES.load();
  if (!cur || cur->find(id) == cur->end()) return;
  auto next = std::make_shared<CustomProfiles>(*cur);
  next->erase(next->find(id));
  if (next->empty())
    CUSTOM_PROFILES.clear();
  else
    CUSTOM_PROFILES.store(std::move(next));
}

std::string kind_error(std::string_view kind) { return "err:unknown kind '" + std::string(kind) + "'"; }

}  // namespace

// Replies "ok:<stored>:<skipped>" or "err:<reason>". Every error returns before a store, so a
// failed call leaves an earlier profile under the same id in place.
std::string set_profile(std::string_view raw_id, std::string_view kind, std::string_view body) {
  std::string_view id = sarn::utf8::trim_space(raw_id);
  if (id.empty() || id.size() > MAX_PROFILE_ID_BYTES || sarn::utf8::has_space(id)) return "err:bad id";

  if (kind == "cc") {
    std::vector<Code> codes;
    // The body takes precedence over the id. If it is not blank but holds no valid code, the call
    // fails and does not fall back to the id.
    if (!sarn::utf8::trim_space(body).empty()) {
      pt::split_white_space(body, ",;", [&](std::string_view piece) { push_country_code(codes, piece); });
    } else if (id.starts_with("country:")) {
      push_country_code(codes, id.substr(8));
    } else {
      // Repeated prefixes are removed too, and a bare name works: "region:eu" and "eu" both find
      // the same group.
      std::string_view name = id;
      while (name.starts_with("region:")) name.remove_prefix(7);
      for (const Code& c : region_group(name)) push_country_code(codes, std::string_view(c.data(), 2));
    }
    if (codes.empty()) return "err:no codes";
    // The count is taken now because the vector is moved into the map below.
    std::size_t n = codes.size();
    {
      std::lock_guard lock(COUNTRY_PROFILES.write_mutex());
      auto cur = COUNTRY_PROFILES.load();
      auto next = cur ? std::make_shared<CountryProfiles>(*cur) : std::make_shared<CountryProfiles>();
      (*next)[std::string(id)] = std::move(codes);
      COUNTRY_PROFILES.store(std::move(next));
    }
    // An id should end up in one map only. The new entry is published before the old kind is
    // removed, so the id is not briefly absent from both; recompute_armed runs last to see the
    // final state.
    remove_custom_profile(id);
    recompute_armed();
    return "ok:" + std::to_string(n) + ":0";
  }
  if (kind.size() == 2) return kind_error(kind);

  // Parsing happens before the lock is taken, so a long body does not hold up other writers.
  auto parsed = parse_profile_body(kind, body);
  if (!parsed) return kind_error(kind);
  std::size_t entries = parsed->list->entry_count();
  {
    std::lock_guard lock(CUSTOM_PROFILES.write_mutex());
    auto cur = CUSTOM_PROFILES.load();
    // The limit covers the new list, the other custom profiles and the shipped list together. The
    // old list under this id is left out because it is being replaced: swapping 1000 entries for
    // 1200 counts 1200, not 2200.
    std::uint64_t total = entries;
    if (cur)
      for (const auto& [other, list] : *cur)
        if (other != id) total += list->entry_count();
    if (auto shipped = SHIPPED.load()) total += shipped->entry_count();
    if (total > PROFILE_LIMIT) return "err:limit:" + std::to_string(total) + ":" + std::to_string(PROFILE_LIMIT);
    auto next = cur ? std::make_shared<CustomProfiles>(*cur) : std::make_shared<CustomProfiles>();
    (*next)[std::string(id)] = parsed->list;
    CUSTOM_PROFILES.store(std::move(next));
  }
  remove_country_profile(id);
  recompute_armed();
  return "ok:" + std::to_string(entries) + ":" + std::to_string(parsed->skipped);
}

// The id is trimmed but not validated, since an unknown one makes both removals return early. Both
// maps are tried because the caller does not say which kind the id had.
void clear_profile(std::string_view raw_id) {
  std::string_view id = sarn::utf8::trim_space(raw_id);
  remove_custom_profile(id);
  remove_country_profile(id);
  recompute_armed();
}

}  // namespace ss::blocklist
