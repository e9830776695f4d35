// Shared pieces of the policy sources.
#pragma once

#include "sarnsocket/blocklist.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ss::blocklist {

// A policy result: the text, and whether it is a result (ok) or an error.
struct Reply {
  bool ok = false;
  std::string text;
  // The C interface's form: a result unchanged, an error after "err:".
  std::string c_text() const { return ok ? text : "err:" + text; }
};

Reply install_list(std::string_view document, std::optional<std::string> etag);
void parse_category(ListBuilder& builder, std::uint16_t index, const nlohmann::json& value);

namespace detail {

struct ParsedHost {
  enum Kind { Name, V4, V6 } kind = Name;
  std::string_view text;
  std::uint32_t v4 = 0;
  U128 v6{};
};

ParsedHost parse_host(std::string_view normalized);
std::optional<std::uint16_t> lookup_parsed(const BlockList& list, const ParsedHost& host);

// Calls the publish hook (outside every policy lock).
void publish();

// Tests: forget the stored user rules / the history and its total.
void reset_rules();
void reset_history();

}  // namespace detail

}  // namespace ss::blocklist
