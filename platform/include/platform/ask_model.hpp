// The on-device language model behind Ask: whether one can answer, sessions that hold read-only
// tools and instructions, and one streamed structured reply per question. Three backends:
// `UnavailableAskModel` (the default: no model configured), `ScriptedAskModel` (tests) and
// `LlamaAskModel` (llama.cpp over the GGUF file the "askModelPath" setting names).
//
// Threads: the model is driven from the app's main thread. A backend generates elsewhere and
// hands every callback to the `AskPost` it was given (the main queue), in order.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sarn::platform {

// Runs a task on the thread that owns it (the app's main queue, or a worker pool).
using AskPost = std::function<void(std::function<void()>)>;

enum class AskUnavailableReason {
  libraryMissing,  // libllama or one of its symbols could not be opened
  modelNotSet,     // no model file configured
  modelUnusable,   // the file is missing, not a regular file, not GGUF, cut short or unreadable
  other,
};

struct AskAvailability {
  bool available = false;
  AskUnavailableReason reason = AskUnavailableReason::other;
  std::string detail;  // for the log: the file or symbol at fault

  static AskAvailability yes() { return {true, AskUnavailableReason::other, {}}; }
  static AskAvailability no(AskUnavailableReason reason, std::string detail = {}) {
    return {false, reason, std::move(detail)};
  }
};

enum class AskGenerationError {
  contextWindowExceeded,  // the prompt, a tool result or the reply does not fit the context
  guardrail,
  unsupportedLanguage,
  other,
};

struct AskFailure {
  AskGenerationError error = AskGenerationError::other;
  std::string detail;
};

// A read-only tool the model may call before it replies. `call` runs on the generation thread
// and must read only what it owns (its own copy of the facts). Arguments come as the model wrote
// them, a JSON object as text; a tool applies its defaults where one is missing or of the wrong
// type. The text it returns is what the model reads next.
struct AskTool {
  std::string name;
  std::string description;
  std::string argumentsSchema;  // a JSON Schema object, as text
  std::function<std::string(const std::string& arguments)> call;
};

struct AskOptions {
  double temperature = 0.3;
};

// `partial` is the reply so far as a JSON value in which every property may still be missing,
// `raw` the reply's generated text so far. Each snapshot holds the whole reply, not a difference.
using AskSnapshotHandler = std::function<void(const nlohmann::json& partial, const std::string& raw)>;

class AskSession {
 public:
  // Dropping a session stops its generation at the next token; no callback of it runs after.
  virtual ~AskSession() = default;
  // One reply to `prompt` under `schema` (a JSON Schema object as text, also shown to the model).
  // Callbacks arrive through the model's `AskPost`: snapshots, then exactly one of `onEnd` and
  // `onError`. A session keeps no history between replies.
  virtual void respond(std::string prompt, std::string schema, AskOptions options, AskSnapshotHandler onSnapshot,
                       std::function<void()> onEnd, std::function<void(AskFailure)> onError) = 0;
};

class AskModel {
 public:
  virtual ~AskModel() = default;
  virtual AskAvailability availability() = 0;
  // Loads the model ahead of the first question; returns at once.
  virtual void prewarm(const std::string& instructions) = 0;
  virtual std::unique_ptr<AskSession> makeSession(std::vector<AskTool> tools, std::string instructions) = 0;
};

// The turn that hands a tool's answer back to the model: "Result of <name>:", a line feed and
// the answer cut to `kAskToolResultLimit` bytes (on a UTF-8 boundary). An unknown name or a tool
// that throws gives a sentence saying so instead, and the model goes on.
inline constexpr std::size_t kAskToolResultLimit = 16 * 1024;
std::string askToolTurn(const std::vector<AskTool>& tools, const std::string& name, const std::string& arguments);

// No model: unavailable for the reason given; a session fails every reply with `other`.
class UnavailableAskModel final : public AskModel {
 public:
  // Without `post` the failure is reported inside `respond`.
  explicit UnavailableAskModel(AskAvailability why = AskAvailability::no(AskUnavailableReason::modelNotSet),
                               AskPost post = {});
  AskAvailability availability() override;
  void prewarm(const std::string& instructions) override;
  std::unique_ptr<AskSession> makeSession(std::vector<AskTool> tools, std::string instructions) override;

 private:
  AskAvailability why_;
  AskPost post_;
};

}  // namespace sarn::platform
