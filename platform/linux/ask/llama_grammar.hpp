// A GBNF grammar for llama.cpp's grammar sampler from a JSON Schema, by llama.cpp's own
// converter (compiled from its source, since the prebuilt libraries do not export it).
#pragma once

#include <string>

namespace sarn::platform {

// Throws std::exception when the schema is not JSON or the converter refuses it.
std::string askSchemaGrammar(const std::string& schema);

}  // namespace sarn::platform
