// What the control-channel files share: the policy hooks, the wall clock, note reading and the
// cursor. Private to ctl*.cpp.
#pragma once

#include "sarnsocket/ctl.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ss::ctl {

inline constexpr std::string_view kLog = "sarnsocket_core";

std::shared_ptr<const PolicyHooks> hooks();
std::uint64_t now_ms();
// Raises `cell` to `v` when larger; never lowers it.
void raise(std::atomic<std::uint64_t>& cell, std::uint64_t v);
// A non-negative integer member (not a fraction, not a text).
std::optional<std::uint64_t> non_negative_int(const nlohmann::json& obj, const char* key);
std::string dump(const nlohmann::json& j);
// Moves the cursor by a received note; true when it moved.
bool note_cursor_json(const nlohmann::json& note, std::uint64_t seq);
// Nesting depth of containers, stopping early once past `limit`; strings are skipped.
bool depth_within(std::string_view text, int limit);
// The caps note; `acked` true is queued by a control stream, false by the pool and retirement.
std::string caps_note(bool acked);
std::string cursor_frame();

}  // namespace ss::ctl
