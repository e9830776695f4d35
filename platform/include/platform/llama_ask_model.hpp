// The Ask model on llama.cpp: the GGUF file the "askModelPath" setting names, run by the prebuilt
// libllama opened at run time. Each reply is a tool loop: every step is one JSON object that a
// grammar from the schemas allows, either {"tool": <name>, "arguments": {...}} (the tool runs and
// its answer is the next turn) or {"reply": {...}} (streamed as snapshots, then the end). After
// six tool steps only the reply is allowed. The model is loaded by `prewarm` or the first reply
// and freed when no session has been alive for `idleRelease`.
#pragma once

#include <platform/ask_model.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace sarn::platform {

struct LlamaAskOptions {
  std::string modelPath;                 // empty: not set
  std::filesystem::path libraryDir;      // empty: <program's directory>/../lib/sarnvpn/llama
  AskPost main;                          // where every callback runs (the app's main queue);
                                         // empty: on the generation thread
  AskPost worker;                        // where loading and generation run; empty: a thread per job
  int contextTokens = 8192;              // the only limit on a reply
  std::chrono::milliseconds idleRelease = std::chrono::minutes(5);
  int threads = 0;                       // 0: half the cores, at most four
  std::optional<std::uint32_t> seed;     // none: a new one per reply
  bool forceToolFirst = false;           // tests: the first step must call a tool
  std::function<void(int tokens)> onDecode;  // benchmarks: the size of each batch decoded
};

class LlamaAskModel final : public AskModel {
 public:
  explicit LlamaAskModel(LlamaAskOptions options);
  ~LlamaAskModel() override;
  LlamaAskModel(const LlamaAskModel&) = delete;
  LlamaAskModel& operator=(const LlamaAskModel&) = delete;

  // The library, the setting and the file: regular, GGUF, whole (every tensor inside the file),
  // readable. Checked again when the file changes.
  AskAvailability availability() override;
  void prewarm(const std::string& instructions) override;
  std::unique_ptr<AskSession> makeSession(std::vector<AskTool> tools, std::string instructions) override;

  // Whether the model is in memory now.
  bool loaded() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // queued work holds it too, so it outlives this object as needed
  std::thread idle_;                // frees the model when unused
};

// The on-device model the app uses: llama.cpp when a model file is set, else the unavailable
// default (reason `modelNotSet`), which starts no thread and opens no library.
std::unique_ptr<AskModel> makeDeviceAskModel(LlamaAskOptions options);

}  // namespace sarn::platform
