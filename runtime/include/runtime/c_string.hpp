// Taking a heap text from a C interface (ss_*, wgtcp_*): copied, then released exactly once.
#pragma once

#include <string>
#include <string_view>

namespace sarn {

// The text of `s` (`if_null` when it is null); `s` is handed to `release` either way.
inline std::string take(char* s, void (*release)(char*), std::string_view if_null = {}) {
  struct Release {
    char* s;
    void (*release)(char*);
    ~Release() { release(s); }  // also when the copy fails
  } once{s, release};
  return s != nullptr ? std::string(s) : std::string(if_null);
}

}  // namespace sarn
