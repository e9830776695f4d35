// A tiny llama model with random weights, made through llama.cpp's own API for the Ask model's
// tests and benchmark: GGUF metadata written with gguf_*, the tokenizer copied from the source
// bundle's ggml-vocab-llama-spm.gguf, weights set by llama_model_init_from_user, the file
// written by llama_model_save_to_file.
#pragma once

#include "llama_library.hpp"

#include <filesystem>
#include <string>

namespace sarn::platform::testing {

// llama.cpp from the build's dependency folder, or null with `why`.
const LlamaLibrary* testLlamaLibrary(std::string& why);

std::filesystem::path testLlamaLibraryDir();

// Writes the model to `path`: one layer, 64-wide, the tokenizer's 32,000 tokens. The weights are
// small random numbers around a pull toward the tokens that close a string, list or object, so
// that even a grammar-bound reply of random text ends well inside the context. False with `why`.
// With `chatTemplate` the model carries that chat template.
bool makeTinyLlamaModel(const LlamaLibrary& lib, const std::filesystem::path& path, std::string& why,
                        const std::string& chatTemplate = {});

}  // namespace sarn::platform::testing
