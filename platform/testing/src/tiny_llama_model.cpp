/*
 * Builds a one-block llama model file with random weights around a real tokenizer, small enough to
 * run in tests. The tokenizer's metadata is copied and given tiny dimensions, and the tokens that
 * can close JSON are collected so that their output weights can be raised. The weights then reach
 * the file in one of two ways: llama.cpp asks for them tensor by tensor and saves the model, or,
 * when a chat template is wanted, they are generated up front and written with the metadata
 * directly. Both ways share one generator of values.
 */
#include <platform/testing/tiny_llama_model.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string_view>
#include <vector>

namespace sarn::platform::testing {
namespace {

constexpr uint32_t kEmbd = 64;
constexpr uint32_t kHeads = 4;
constexpr uint32_t kFeedForward = 128;
constexpr float kPull = 4.0f;  // the closing tokens' lead in the logits, before the temperature

// Shared by all tensors of one model. The seed is fixed, but each draw advances the same
// generator, so the values also depend on the order in which tensors are filled.
struct Fill {
  const LlamaLibrary* lib;
  std::set<int64_t> closers;
  std::mt19937 random{20260101};
};

std::vector<float> weights(Fill& fill, std::string_view name, std::size_t n) {
  std::vector<float> values(n);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  // Tested first because "output_norm.weight" and the block's norms must scale by one, leaving the
  // normalised state as it is.
  if (name.find("norm") != std::string_view::npos) {
    std::fill(values.begin(), values.end(), 1.0f);
  } else if (name == "token_embd.weight") {
    // Every token starts from the same state, so what the model prefers hardly depends on the text.
    for (auto& v : values) v = 1.0f + noise(fill.random);
  } else if (name == "output.weight") {
    for (auto& v : values) v = noise(fill.random);
    // Each token owns a row of kEmbd weights. Adding 4 / 64 = 0.0625 to all 64 of them, against a
    // state whose entries are near 1, lifts that token's logit by about 4, so strings and brackets
    // tend to close and replies stay short.
    for (int64_t token : fill.closers)
      for (uint32_t j = 0; j < kEmbd; ++j) values[static_cast<std::size_t>(token) * kEmbd + j] += kPull / kEmbd;
  } else {
    for (auto& v : values) v = noise(fill.random);
  }
  return values;
}

// Called back by llama.cpp for each tensor while the model is being built; data is the Fill on
// makeTinyLlamaModel's stack. The byte count relies on the tensors being declared as F32.
void fillTensor(ggml_tensor* tensor, void* data) {
  auto& fill = *static_cast<Fill*>(data);
  const auto n = static_cast<std::size_t>(fill.lib->ggml_nelements(tensor));
  const auto values = weights(fill, fill.lib->ggml_get_name(tensor), n);
  fill.lib->ggml_backend_tensor_set(tensor, values.data(), 0, n * sizeof(float));
}

}  // namespace

std::filesystem::path testLlamaLibraryDir() { return SARN_LLAMA_LIB_DIR; }

const LlamaLibrary* testLlamaLibrary(std::string& why) { return LlamaLibrary::open(testLlamaLibraryDir(), why); }

// On failure returns false with the cause in why, after freeing the contexts and models made so
// far.
bool makeTinyLlamaModel(const LlamaLibrary& lib, const std::filesystem::path& path, std::string& why,
                        const std::string& chatTemplate) {
  // The true stands for no_alloc: only metadata is wanted here, without tensor data.
  gguf_context* vocabFile = lib.gguf_init_from_file(SARN_LLAMA_VOCAB, {true, nullptr});
  if (!vocabFile) {
    why = std::string("cannot read ") + SARN_LLAMA_VOCAB;
    return false;
  }
  gguf_context* meta = lib.gguf_init_empty();
  lib.gguf_set_kv(meta, vocabFile);
  lib.gguf_free(vocabFile);
  lib.gguf_set_val_str(meta, "general.architecture", "llama");
  lib.gguf_set_val_str(meta, "general.name", "tiny random test model");
  lib.gguf_set_val_u32(meta, "llama.context_length", 8192);
  lib.gguf_set_val_u32(meta, "llama.embedding_length", kEmbd);
  lib.gguf_set_val_u32(meta, "llama.block_count", 1);
  lib.gguf_set_val_u32(meta, "llama.feed_forward_length", kFeedForward);
  lib.gguf_set_val_u32(meta, "llama.attention.head_count", kHeads);
  lib.gguf_set_val_u32(meta, "llama.attention.head_count_kv", kHeads);
  // The width of one attention head, 64 / 4 = 16.
  lib.gguf_set_val_u32(meta, "llama.rope.dimension_count", kEmbd / kHeads);
  lib.gguf_set_val_f32(meta, "llama.attention.layer_norm_rms_epsilon", 1e-5f);

  // The closing tokens, found in the tokenizer itself: pieces made only of '"', ']' and '}'.
  Fill fill{&lib, {}};
  auto vocabParams = lib.llama_model_default_params();
  vocabParams.vocab_only = true;
  llama_model* vocabModel = lib.llama_model_load_from_file(SARN_LLAMA_VOCAB, vocabParams);
  if (!vocabModel) {
    lib.gguf_free(meta);
    why = "llama.cpp cannot load the tokenizer";
    return false;
  }
  const llama_vocab* vocab = lib.llama_model_get_vocab(vocabModel);
  const int64_t nVocab = lib.llama_vocab_n_tokens(vocab);
  for (llama_token t = 0; t < nVocab; ++t) {
    char buf[64];
    const int32_t len = lib.llama_token_to_piece(vocab, t, buf, sizeof buf, 0, false);
    // Zero means no visible text, and a negative length a piece longer than the buffer. An empty
    // piece would otherwise pass the test below and count as a closing token.
    if (len <= 0) continue;
    const std::string_view piece(buf, static_cast<std::size_t>(len));
    if (piece.find_first_not_of("\"]}") == std::string_view::npos) fill.closers.insert(t);
  }
  lib.llama_model_free(vocabModel);
  if (fill.closers.empty()) {
    lib.gguf_free(meta);
    why = "the tokenizer has no closing tokens";
    return false;
  }

  // The loader takes the shapes and the count of the tensors from the metadata's tensor list.
  // The saved file keeps no chat template: a model that has one is written by gguf_* directly.
  const bool direct = !chatTemplate.empty();
  // Owns the weights that the tensor entries point to, and so has to live until gguf_write_to_file
  // has read them.
  std::vector<std::vector<float>> data;
  data.reserve(12);
  auto info = [&](const char* name, int64_t ne0, int64_t ne1) {
    ggml_tensor t;
    std::memset(&t, 0, sizeof t);
    t.type = GGML_TYPE_F32;
    t.ne[0] = ne0;
    t.ne[1] = ne1;
    t.ne[2] = t.ne[3] = 1;
    // Strides in bytes of a gap-free tensor: for 128 x 64 floats they are 4, 512 and then 32768.
    t.nb[0] = sizeof(float);
    t.nb[1] = sizeof(float) * static_cast<std::size_t>(ne0);
    t.nb[2] = t.nb[3] = t.nb[1] * static_cast<std::size_t>(ne1);
    std::snprintf(t.name, sizeof t.name, "%s", name);
    if (direct) {
      data.push_back(weights(fill, name, static_cast<std::size_t>(ne0 * ne1)));
      t.data = data.back().data();
    }
    lib.gguf_add_tensor(meta, &t);
  };
  info("token_embd.weight", kEmbd, nVocab);
  info("output_norm.weight", kEmbd, 1);
  info("output.weight", kEmbd, nVocab);
  info("blk.0.attn_norm.weight", kEmbd, 1);
  info("blk.0.attn_q.weight", kEmbd, kEmbd);
  info("blk.0.attn_k.weight", kEmbd, kEmbd);
  info("blk.0.attn_v.weight", kEmbd, kEmbd);
  info("blk.0.attn_output.weight", kEmbd, kEmbd);
  info("blk.0.ffn_norm.weight", kEmbd, 1);
  // The first size is the input width and the second the output width: gate and up widen 64 to
  // 128, down goes back to 64.
  info("blk.0.ffn_gate.weight", kEmbd, kFeedForward);
  info("blk.0.ffn_down.weight", kFeedForward, kEmbd);
  info("blk.0.ffn_up.weight", kEmbd, kFeedForward);
  if (direct) {
    lib.gguf_set_val_str(meta, "tokenizer.chat_template", chatTemplate.c_str());
    const bool written = lib.gguf_write_to_file(meta, path.c_str(), false);
    lib.gguf_free(meta);
    if (!written) why = "cannot write " + path.string();
    return written;
  }
  llama_model* model = lib.llama_model_init_from_user(meta, fillTensor, &fill, lib.llama_model_default_params());
  lib.gguf_free(meta);
  if (!model) {
    why = "llama_model_init_from_user failed";
    return false;
  }
  lib.llama_model_save_to_file(model, path.c_str());
  lib.llama_model_free(model);
  return true;
}

}  // namespace sarn::platform::testing
