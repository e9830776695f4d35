// The traffic policy's blocking state: the installed block list, the user allow/deny lists, the
// automatic rules, the protection profiles, the exemption list of the core's own hosts, the block
// decision, the block history and the statistics report.
//
// Every table lives in its own slot (an immutable value replaced whole); the decision reads the
// slots without taking a lock and allocates nothing unless it blocks. Operations called through the
// C interface return the text that interface returns: a result ("ok:...") unchanged, an error
// after "err:".
#pragma once

#include "sarnsocket/policy_slot.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sarn::rt {
class Clock;
}

namespace ss::blocklist {

// ---- limits ----
inline constexpr std::size_t MAX_HOST_BYTES = 255;        // normalised host
inline constexpr std::size_t MAX_ENTRIES = 200000;        // names + networks of one list
inline constexpr std::size_t MAX_CATEGORIES = 64;         // labels of one list
inline constexpr std::size_t MAX_CATEGORY_BYTES = 32;     // one label
inline constexpr std::size_t MAX_PARENT_NAMES = 16;       // parents walked by a name lookup
inline constexpr std::size_t MAX_USER_RULES = 500;        // texts per user list
inline constexpr std::size_t MAX_AUTO_RULES = 5000;
inline constexpr std::uint64_t MAX_AUTO_TTL_SECS = 86400;
inline constexpr std::size_t MAX_AUTO_LABEL_CHARS = 64;
inline constexpr std::size_t MAX_PROFILE_ID_BYTES = 64;
inline constexpr std::size_t PROFILE_LIMIT = 200000;      // installed list + all list profiles
inline constexpr std::size_t HISTORY_EVENTS = 50;
inline constexpr std::size_t EXIT_TEXT_CHARS = 255;       // exit host and reason are cut to this

inline constexpr std::string_view LOG_TARGET = "sarnsocket_core::blocklist";

using clock = std::chrono::steady_clock;
using HostBuffer = std::array<char, MAX_HOST_BYTES>;

// ---- compiled lists ----

// 128-bit IPv6 network value, most significant half first.
struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  friend bool operator==(const U128&, const U128&) = default;
};

struct DomainEntry {
  std::uint16_t category = 0;
  bool exact = false;
};

class DomainTable;  // flat hash table of names (blocklist_list.cpp)
class V4Table;      // network value -> category index, one per prefix length
class V6Table;

// A compiled, immutable list: the installed block list, a user list, the exemption list or a list
// profile. Built by ListBuilder / build_list, shared by reference, never changed afterwards.
struct BlockList {
  BlockList();
  ~BlockList();
  BlockList(BlockList&&) noexcept;
  BlockList& operator=(BlockList&&) noexcept;

  // (prefix length, table), longest prefix first.
  std::vector<std::pair<std::uint8_t, std::unique_ptr<V4Table>>> v4_networks;
  std::vector<std::pair<std::uint8_t, std::unique_ptr<V6Table>>> v6_networks;
  std::vector<std::string> categories;
  std::optional<std::string> etag;
  clock::time_point built_at{};
  std::unique_ptr<DomainTable> domains;
  std::uint64_t version = 0;

  std::size_t domain_count() const;
  std::size_t network_count() const;
  std::size_t entry_count() const { return domain_count() + network_count(); }
  // The label of a category index; "blocked" when the index lies beyond the labels.
  std::string_view label(std::uint16_t index) const;
};

// A list under construction.
class ListBuilder {
 public:
  ListBuilder();
  ~ListBuilder();
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;

  // Index of a category label (trimmed, lower-cased; "blocked" for an empty or over-long label;
  // index 0 once 64 labels exist).
  std::uint16_t category_index(std::string_view name);
  // Applies the entry grammar; adds the entry or counts it as skipped. Beyond 200000 entries every
  // entry is skipped.
  void add_entry(std::string_view entry, std::uint16_t category);
  std::size_t entry_count() const;
  std::uint64_t skipped() const { return skipped_; }
  void add_skipped(std::uint64_t n) { skipped_ += n; }
  std::size_t domain_count() const;
  std::size_t network_count() const { return networks_; }

  // Consumes the builder.
  BlockList build(std::uint64_t version, std::optional<std::string> etag);

  // Adds a network with its host bits cleared (replacing the index of an equal network).
  void add_network_v4(std::uint32_t address, unsigned prefix, std::uint16_t category);
  void add_network_v6(U128 address, unsigned prefix, std::uint16_t category);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t skipped_ = 0;
  std::size_t networks_ = 0;
};

// The category index the list holds for an already normalised host (names walk up to 16 parents;
// exact names match only themselves), or none.
std::optional<std::uint16_t> lookup(const BlockList& list, std::string_view host);
// The same as a flag (the core's name for it).
inline bool match_address(const BlockList& list, std::string_view host) { return lookup(list, host).has_value(); }

// A list of the given texts under one category, version 0, no etag; skipped texts are dropped.
std::shared_ptr<const BlockList> list_from_entries(std::span<const std::string> entries, std::string_view category);
// The core's name for it: the start path compiles the configuration's own hosts with "self".
inline std::shared_ptr<const BlockList> configure(std::span<const std::string> hosts, std::string_view label) {
  return list_from_entries(hosts, label);
}

// ---- host normalisation ----

// The host as ss::text::normalize_host writes it, into `buffer`; none where that gives none.
std::optional<std::string_view> normalize_host(std::string_view host, HostBuffer& buffer);
// The core's name for it.
inline std::optional<std::string_view> categories_for(std::string_view host, HostBuffer& buffer) {
  return normalize_host(host, buffer);
}

// ---- the blocking state ----

struct AutoRule {
  std::string label;
  clock::time_point expires;
};

struct UserLists {
  std::shared_ptr<const BlockList> allow;  // category "allow"
  std::shared_ptr<const BlockList> deny;   // category "user"
};

// Byte-wise ordered map; lookups by string_view.
template <typename V>
using IdMap = std::map<std::string, V, std::less<>>;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using AutoRuleMap = std::unordered_map<std::string, AutoRule, TextHash, std::equal_to<>>;
using CustomProfiles = IdMap<std::shared_ptr<const BlockList>>;
using CountryProfiles = IdMap<std::vector<std::array<char, 2>>>;

// The blocking switch (ss_set_blocking_enabled); the policy owns it and only
// set_blocking_enabled writes it.
bool blocking_enabled();
// True once the user rules were first installed.
bool user_rules_ready();
inline std::atomic<bool> ARMED{false};
// The category off-mask of the user's rules document. Sent to the exit in the rules frame (the
// control channel reads it through its policy hooks); not used by the local decision.
std::uint16_t categories_off();
// True while a block-list refresh task is meant to run.
inline std::atomic<bool> REFRESHING{false};

// The tables. The decision reads them through the view that recompute_armed publishes: whoever
// stores into a slot calls recompute_armed afterwards (every operation below does).
inline Slot<BlockList> EXEMPT;
inline Slot<UserLists> USER_LISTS;
inline Slot<BlockList> SHIPPED;
inline Slot<AutoRuleMap> AUTO_RULES;
inline Slot<CustomProfiles> CUSTOM_PROFILES;
inline Slot<CountryProfiles> COUNTRY_PROFILES;

template <typename T>
std::shared_ptr<const T> snapshot(const Slot<T>& slot) {
  return slot.load();
}

// True when the destination is to be refused; a true answer has been recorded in the history.
bool blocked(std::string_view host, std::uint16_t port);

// ARMED = the blocking switch and something that can block is loaded.
void recompute_armed();
// The core's name for it.
inline void rebuild() { recompute_armed(); }

// ss_set_blocking_enabled: stores the switch, makes sure the user lists exist, recomputes.
void set_blocking_enabled(bool enabled);

// ---- block list document ----

// ss_set_blocklist (etag none) and the refresh task: "ok:<domains>:<networks>:<skipped>",
// "err:parse: <reader message>" or "err:no usable entries". A failure installs nothing.
std::string install_json(std::string_view document, std::optional<std::string> etag = std::nullopt);

// ---- user rules and automatic rules ----

struct UserRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The first of several callers installs empty lists once (user_rules_ready() turns true).
void ensure_user_rules();
// Compiles both lists, swaps them in, stores the rules, recomputes the armed flag.
void install_user_rules(UserRules rules);
// The core's name for installing user lists: installs, publishes when `publish`, recomputes.
void ensure_refresh_task(std::vector<std::string> allow, std::vector<std::string> deny, bool publish);

// ss_set_user_rule: "ok:<verdict>" or "err:bad host", "err:allow list full",
// "err:deny list full", "err:unknown verdict '<v>'".
std::string set_user_rule(std::string_view host, std::string_view verdict);
// ss_set_user_rules: "ok:<allow>:<deny>" or "err:parse: <msg>".
std::string set_user_rules(std::string_view document);
// ss_get_user_rules: {"allow":[...],"deny":[...]}.
std::string user_rules_json();
// A copy of the stored rules (empty lists before the first initialisation).
UserRules user_rules();
// ss_set_auto_rules: "ok:<n>" or "err:bad json: <msg>".
std::string set_auto_rules(std::string_view document);

// The control channel's question: is the host on the user allow list? (initialises the user rules;
// user_allowed normalises first, allow_listed takes an already normalised host)
bool user_allowed(std::string_view host);
bool allow_listed(std::string_view normalized_host);

// Called after every successful user-rule change: the host wires it to ctl::publish_rules (and
// gives ctl::set_policy_hooks user_rules_json, note_event and allow_listed). Never called while a
// policy lock is held. An empty function removes the hook.
void set_publish_hook(std::function<void()> hook);

// ---- protection profiles ----

// ss_set_profile: "ok:<codes>:0", "ok:<entries>:<skipped>", or "err:bad id",
// "err:unknown kind '<k>'", "err:no codes", "err:limit:<total>:200000".
std::string set_profile(std::string_view id, std::string_view kind, std::string_view body);
// ss_clear_profile.
void clear_profile(std::string_view id);

// The built-in region groups ("eu", "apac", ...): their codes in table order, or empty.
std::span<const std::array<char, 2>> region_group(std::string_view name);

// ---- history and statistics ----

// A local block (called by blocked()).
void note_block(std::string_view host, std::uint16_t port, std::string_view category, std::string_view reason);
// An exit verdict: code and reason from the exit; refused for a refusal, false for a notice.
void note_event(std::string_view host, std::uint16_t port, std::uint16_t code, std::string_view reason, bool refused);
// ss_clear_block_history (and the core's stop): events and category counts go; the total stays.
void clear_history();
// Connections blocked since process start.
std::uint64_t blocked_total();
// ss_get_block_stats.
std::string stats_json();

// ---- the core's start and stop ----

// Start path: the exemption list from the configuration's own hosts, the user lists, the flag.
// (The core empties the flow table itself before reading the configuration.)
void on_core_start(std::span<const std::string> own_hosts);
// Stop path: REFRESHING off; automatic rules and profiles dropped; history cleared; flag recomputed.
// The core's running flag and the flow table stay the core's to clear.
void on_core_stop();

// ---- testing ----

// The monotonic clock used for rule expiry and ages; null restores the process clock.
void set_clock(std::shared_ptr<sarn::rt::Clock> clock);
clock::time_point now();
// Empties every table, the history and the flags (tests only).
void reset_for_testing();

}  // namespace ss::blocklist
