// Reads a JSON text that may be cut anywhere, as a language model's reply is while it streams in
// token by token, and gives the value of what has arrived so far. JSON parsers refuse prefixes,
// so the Ask sheet could otherwise show nothing until the reply ends.
//
// What a cut leaves out: a member whose key or value has not begun, a literal ("tru"), a number
// nothing follows yet (it may gain digits), an escape cut short ("\u00"), a high surrogate
// whose low half has not arrived, and the bytes of a UTF-8 sequence cut between tokens. A string
// cut inside gives its text so far. Text that is not JSON ends the reading where it goes wrong,
// keeping what came before. A repeated key keeps its last value.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace sarn::app {

struct PartialJson {
  nlohmann::json value;
  // One whole value, followed by blanks at most: the text is no longer a prefix.
  bool complete = false;
};

// Nothing while the text holds no part of a value yet. Nesting deeper than 128 levels is read
// as cut there.
std::optional<PartialJson> readPartialJson(std::string_view text);

}  // namespace sarn::app
