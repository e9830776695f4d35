// The hello that opens every carrier, as the first transport message after the handshake, and the
// capability state it reads. The control channel sets the flags (from the configuration) and the app
// tag; the carrier open reads them when it builds a multiplexed hello.
#pragma once

#include "sarnsocket/core_state.hpp"

#include <atomic>
#include <string>
#include <string_view>

namespace ss::ctl {

inline std::atomic<bool> CAP_BLOCKING{false};   // offer "blk1"
inline std::atomic<bool> CAP_MESSAGING{false};  // offer "msg1"
inline core::TextCell APP_TAG;                   // sent only in the capability form of the mux hello

// Carrier of its own: "META|" tz "|||" cid. Nothing is escaped.
std::string legacy_hello(std::string_view tz, std::string_view cid);
// Multiplexed: "MUX2|" tz "|||" cid "|" without capabilities, else
// "MUX2|" tz "|" app tag "||" cid "||" ("blk1,msg1" | "blk1" | "msg1"). Reads APP_TAG.
std::string mux_hello(std::string_view tz, std::string_view cid, bool blocking, bool messaging);
// The same with the app tag given (pure).
std::string mux_hello_text(std::string_view tz, std::string_view cid, bool blocking, bool messaging,
                           std::string_view app_tag);

}  // namespace ss::ctl
