// Writing a text as a JSON string, for the writers that produce JSON text directly instead of
// building a document first.
#pragma once

#include <string>
#include <string_view>

namespace sarn::json {

// Appends `s` quoted: the two-character escapes where JSON has them, other control characters as
// \u00XX, every other byte as it is. The caller has checked that `s` is UTF-8.
inline void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
  }
  out.append(s.substr(plain));
  out += '"';
}

}  // namespace sarn::json
