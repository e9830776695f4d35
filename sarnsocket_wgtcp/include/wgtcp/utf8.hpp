// Strict UTF-8 check shared by the profile reader, the C interface and the SOCKS5 front.
#pragma once

#include <string_view>

namespace wgtcp {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace wgtcp
