/*
 * Turns a JSON schema into the grammar text that constrains sampling, and supplies the helper
 * functions the schema converter needs at link time. The joining and splitting helpers are
 * inverses of each other for one non-empty separator.
 */
#include "llama_grammar.hpp"

#include "json-schema-to-grammar.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

std::string string_join(const std::vector<std::string>& values, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += separator;
    out += values[i];
  }
  return out;
}

// Empty parts are kept: "a,,b" split at "," gives "a", "" and "b", and an empty string gives one
// empty part.
std::vector<std::string> string_split(const std::string& str, const std::string& delimiter) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = str.find(delimiter, start)) != std::string::npos; start = end + delimiter.size())
    parts.push_back(str.substr(start, end - start));
  parts.push_back(str.substr(start));
  return parts;
}

std::string string_repeat(const std::string& str, std::size_t n) {
  std::string out;
  out.reserve(str.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += str;
  return out;
}

// The JSON wrapper's assertions end in ggml_abort, which lives in libggml: that library is opened
// at run time, so the converter gets its own.
extern "C" [[noreturn]] void ggml_abort(const char* file, int line, const char* fmt, ...) {
  std::fprintf(stderr, "%s:%d: ", file, line);
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

namespace sarn::platform {

// Bad JSON or a schema the converter rejects surfaces as an exception, which the generation loop
// turns into a failure.
std::string askSchemaGrammar(const std::string& schema) { return json_schema_to_grammar(common_json::parse(schema)); }

}  // namespace sarn::platform
