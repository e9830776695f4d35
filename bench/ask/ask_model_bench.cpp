// The Ask model's cost per token on llama.cpp: one reply under the reply schema's grammar, each
// token read by the partial-JSON reader and posted to a main queue, next to a bare loop that
// decodes a prompt of the same length and samples and decodes the same number of tokens
// (temperature and distribution samplers, no grammar) on the same tiny random-weight model, with
// a fresh context each time, in the same run. The model's decode costs almost nothing here, so
// the ratio shows the layer's own work at its largest; with a real model it shrinks.
#include <platform/llama_ask_model.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/testing/tiny_llama_model.hpp>

#include <bench/ratio_reporter.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

using namespace sarn::platform;

const char* kReplySchema = R"({"type":"object","properties":{
  "summary":{"type":"string"},
  "findings":{"type":"array","items":{"type":"string"},"maxItems":5},
  "suggestedRules":{"type":"array","maxItems":3,"items":{"type":"object","properties":{
    "app":{"type":"string"},"host":{"type":"string"},"verdict":{"type":"string","enum":["allow","block"]},
    "why":{"type":"string"}},"required":["host","verdict","why"],"additionalProperties":false}}},
  "required":["summary","findings","suggestedRules"],"additionalProperties":false})";

struct Setup {
  const LlamaLibrary* lib = nullptr;
  testing::TempDir dir{"sarn-ask-bench"};
  std::string model;
  int promptTokens = 0;  // of the layer's reply, learnt from a first run
  int replyTokens = 0;
};

Setup& setup() {
  static Setup s;
  static const bool made = [] {
    std::string why;
    s.lib = testing::testLlamaLibrary(why);
    s.model = (s.dir.path() / "tiny.gguf").string();
    if (!s.lib || !testing::makeTinyLlamaModel(*s.lib, s.model, why)) {
      fmt::print(stderr, "bench_ask_model: llama.cpp is not usable: {}\n", why);
      std::exit(1);
    }
    return true;
  }();
  (void)made;
  return s;
}

// The main queue: posts from the generation thread, drained by the benchmark's thread.
struct MainQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  AskPost post() {
    return [this](std::function<void()> t) {
      {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(t));
      }
      cv.notify_one();
    };
  }
  void runUntil(const bool& done) {
    std::unique_lock lock(mutex);
    while (!done) {
      cv.wait(lock, [&] { return !tasks.empty(); });
      auto t = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      t();
      lock.lock();
    }
  }
};

// One reply through the layer; the batch sizes it decoded are added up.
void reply(MainQueue& main, int& prompt, int& generated) {
  LlamaAskOptions o;
  o.modelPath = setup().model;
  o.libraryDir = testing::testLlamaLibraryDir();
  o.main = main.post();
  o.threads = 1;  // ggml's threads spin while they wait: one keeps a loaded machine's noise down
  o.seed = 3;
  o.onDecode = [&](int n) { (n > 1 ? prompt : generated) += n; };
  LlamaAskModel model(o);
  auto session = model.makeSession({}, "You answer questions about this computer's traffic.");
  bool done = false;
  session->respond(
      "What is my computer talking to?", kReplySchema, AskOptions{0.3},
      [](const nlohmann::json& partial, const std::string&) { benchmark::DoNotOptimize(partial); },
      [&] { done = true; },
      [&](AskFailure f) {
        fmt::print(stderr, "bench_ask_model: the reply failed: {}\n", f.detail);
        std::exit(1);
      });
  main.runUntil(done);
}

void BM_AskModelReply(benchmark::State& state) {
  MainQueue main;
  int prompt = 0, generated = 0;
  reply(main, prompt, generated);  // each reply loads the model, as the first one after an idle release does
  setup().promptTokens = prompt;
  setup().replyTokens = generated;
  for (auto _ : state) {
    prompt = generated = 0;
    reply(main, prompt, generated);
  }
  state.counters["prompt_tokens"] = setup().promptTokens;
  state.counters["reply_tokens"] = setup().replyTokens;
}

void BM_BareDecodeAndSample(benchmark::State& state) {
  const auto& s = setup();
  const auto& lib = *s.lib;
  auto mp = lib.llama_model_default_params();
  mp.n_gpu_layers = 0;
  for (auto _ : state) {
    llama_model* model = lib.llama_model_load_from_file(s.model.c_str(), mp);
    auto cp = lib.llama_context_default_params();
    cp.n_ctx = 8192;
    cp.n_batch = 8192;
    cp.n_threads = cp.n_threads_batch = 1;
    cp.no_perf = true;
    llama_context* ctx = lib.llama_init_from_model(model, cp);
    const llama_vocab* vocab = lib.llama_model_get_vocab(model);
    std::vector<llama_token> prompt(static_cast<std::size_t>(s.promptTokens));
    for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<llama_token>(100 + i % 1000);
    lib.llama_decode(ctx, lib.llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size())));
    llama_sampler* chain = lib.llama_sampler_chain_init(lib.llama_sampler_chain_default_params());
    lib.llama_sampler_chain_add(chain, lib.llama_sampler_init_temp(0.3f));
    lib.llama_sampler_chain_add(chain, lib.llama_sampler_init_dist(3));
    for (int i = 0; i < s.replyTokens; ++i) {
      llama_token t = lib.llama_sampler_sample(chain, ctx, -1);
      benchmark::DoNotOptimize(lib.llama_vocab_is_eog(vocab, t));
      lib.llama_decode(ctx, lib.llama_batch_get_one(&t, 1));
    }
    lib.llama_sampler_free(chain);
    lib.llama_free(ctx);
    lib.llama_model_free(model);
  }
}

// The layer's run comes first: it finds the token counts the baseline repeats.
BENCHMARK(BM_AskModelReply)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BareDecodeAndSample)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  using sarn::bench::Ratio;
  return sarn::bench::runWithRatios(
      argc, argv,
      {Ratio{"BM_AskModelReply/iterations:5/real_time", "BM_BareDecodeAndSample/iterations:5/real_time",
             [](double r, double ns) {
               const auto& s = setup();
               fmt::print("Ask model reply ({} prompt + {} reply tokens): {:.2f}x the bare decode-and-sample loop, "
                          "{:.3f} ms more per reply token\n",
                          s.promptTokens, s.replyTokens, r,
                          s.replyTokens > 0 ? ns / 1e6 * (1 - 1 / r) / s.replyTokens : 0.0);
             }}});
}
