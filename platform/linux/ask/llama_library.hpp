// llama.cpp's prebuilt libraries opened at run time (RTLD_NOW | RTLD_LOCAL): the app starts and
// runs without them, and a missing library or symbol is a reason, never a crash. One table of
// every function the Ask model, its tests and its benchmark call, typed from llama.cpp's headers.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include <filesystem>
#include <memory>
#include <string>

namespace sarn::platform {

#define SARN_LLAMA_FUNCTIONS(X)                                                                              \
  X(ggml_backend_load_all_from_path) X(ggml_log_set) X(ggml_backend_tensor_set) X(ggml_nelements)            \
  X(ggml_get_name) X(gguf_init_from_file_ptr) X(gguf_init_empty) X(gguf_free) X(gguf_get_data_offset)       \
  X(gguf_get_n_tensors) X(gguf_get_tensor_offset) X(gguf_get_tensor_size) X(gguf_set_kv) X(gguf_set_val_u32) \
  X(gguf_set_val_f32) X(gguf_set_val_str) X(gguf_init_from_file) X(llama_backend_init) X(llama_log_set)     \
  X(llama_model_default_params) X(llama_context_default_params) X(llama_model_load_from_file)             \
  X(llama_model_init_from_user) X(llama_model_save_to_file) X(llama_model_free) X(llama_init_from_model)    \
  X(llama_free) X(llama_set_abort_callback) X(llama_model_get_vocab) X(llama_model_meta_val_str)            \
  X(llama_chat_apply_template) X(llama_vocab_n_tokens) X(llama_vocab_is_eog) X(llama_tokenize)              \
  X(llama_token_to_piece) X(llama_batch_get_one) X(llama_decode) X(llama_n_ctx)                             \
  X(llama_sampler_chain_default_params) X(llama_sampler_chain_init) X(llama_sampler_chain_add)              \
  X(llama_sampler_init_grammar) X(llama_sampler_init_temp) X(llama_sampler_init_dist) X(llama_sampler_sample) \
  X(llama_sampler_free) X(gguf_add_tensor) X(llama_sampler_apply) X(llama_sampler_accept) X(llama_get_logits_ith) X(gguf_write_to_file)

struct LlamaLibrary {
#define SARN_LLAMA_MEMBER(name) decltype(&::name) name = nullptr;
  SARN_LLAMA_FUNCTIONS(SARN_LLAMA_MEMBER)
#undef SARN_LLAMA_MEMBER

  // The libraries in `dir` (libggml-base.so, libggml.so, libllama.so and the CPU backends),
  // opened once per process and directory and never closed (ggml keeps global state). Null with
  // `error` set when a library or a symbol is missing.
  static const LlamaLibrary* open(const std::filesystem::path& dir, std::string& error);
};

}  // namespace sarn::platform
