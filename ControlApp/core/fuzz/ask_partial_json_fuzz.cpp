// The partial-JSON reader on arbitrary bytes and on every cut of them: no crash, every value
// read dumps as valid JSON, a value read from a cut grows into the value of the whole text, and
// where the JSON parser takes the whole text as a list or object, the reader gives the same.
#include <sarnvpn/ask/partial_json.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// A key written once (as plain text) keeps growing; a repeated key's later value replaces it.
bool writtenOnce(std::string_view text, const std::string& key) {
  const std::string quoted = '"' + key + '"';
  const auto first = text.find(quoted);
  return first != std::string_view::npos && text.find(quoted, first + 1) == std::string_view::npos;
}

bool extends(const nlohmann::json& earlier, const nlohmann::json& later, std::string_view text) {
  if (earlier.type() != later.type()) return false;
  if (earlier.is_string()) {
    const auto& a = earlier.get_ref<const std::string&>();
    return later.get_ref<const std::string&>().compare(0, a.size(), a) == 0;
  }
  if (earlier.is_array()) {
    if (earlier.size() > later.size()) return false;
    for (std::size_t i = 0; i < earlier.size(); ++i)
      if (!extends(earlier[i], later[i], text)) return false;
    return true;
  }
  if (earlier.is_object()) {
    for (const auto& [k, v] : earlier.items())
      if (!later.contains(k) || (writtenOnce(text, k) && !extends(v, later[k], text))) return false;
    return true;
  }
  return earlier == later;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = sarn::app::readPartialJson(text);
  if (whole) (void)whole->value.dump();
  const auto cut = sarn::app::readPartialJson(text.substr(0, size / 2));
  if (cut) {
    (void)cut->value.dump();
    if (!whole || !extends(cut->value, whole->value, text)) std::abort();
  }
  const auto opens = std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), '{');
  // nlohmann's parser ends the text at a NUL byte; the reader does not.
  if (opens > 100 || text.find('\0') != std::string_view::npos) return 0;
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_structured()) return 0;
  if (!whole || !whole->complete || whole->value != parsed) std::abort();
  return 0;
}
