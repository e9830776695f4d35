// Stands in for llama.cpp's common/common.h when its JSON-schema-to-grammar converter is built
// alone: the three string helpers it calls (defined in llama_grammar.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

std::string string_join(const std::vector<std::string>& values, const std::string& separator);
std::vector<std::string> string_split(const std::string& str, const std::string& delimiter);
std::string string_repeat(const std::string& str, std::size_t n);
