// An `AskModel` that plays scripted replies: tool calls with their arguments (the real tools
// run), reply text in chunks (each chunk a snapshot, read as the llama.cpp backend reads it) and
// errors. Every step is a task of its own on the given queue, so a test on manual time sees a
// reply stream in. It records what it got: prewarm instructions, sessions with their tools and
// instructions, and each reply's prompt, schema, options and tool turns.
#pragma once

#include <platform/ask_model.hpp>

#include <memory>
#include <string>
#include <vector>

namespace sarn::platform::testing {

struct ScriptedAskStep {
  enum class Kind { toolCall, chunk, failure };
  Kind kind = Kind::chunk;
  std::string name;  // toolCall: the tool
  std::string text;  // toolCall: its arguments as JSON text; chunk: reply text
  AskGenerationError error = AskGenerationError::other;

  static ScriptedAskStep tool(std::string name, std::string arguments) {
    return {Kind::toolCall, std::move(name), std::move(arguments), AskGenerationError::other};
  }
  static ScriptedAskStep chunk(std::string text) { return {Kind::chunk, {}, std::move(text), AskGenerationError::other}; }
  static ScriptedAskStep fail(AskGenerationError error) { return {Kind::failure, {}, {}, error}; }
};

class ScriptedAskModel final : public AskModel {
 public:
  struct Reply {
    std::string prompt;
    std::string schema;
    AskOptions options;
    std::vector<std::string> toolTurns;  // what went back to the model after each tool call
  };
  struct Session {
    std::vector<std::string> toolNames;
    std::vector<std::string> toolSchemas;
    std::string instructions;
    std::vector<Reply> replies;
  };

  explicit ScriptedAskModel(AskPost post);

  void setAvailability(AskAvailability availability);
  // The steps of the next reply, queued in order; a reply with nothing queued fails with `other`.
  void script(std::vector<ScriptedAskStep> steps);

  const std::vector<std::string>& prewarmed() const;
  const std::vector<Session>& sessions() const;
  // Sessions made and not yet dropped.
  int liveSessions() const;

  AskAvailability availability() override;
  void prewarm(const std::string& instructions) override;
  std::unique_ptr<AskSession> makeSession(std::vector<AskTool> tools, std::string instructions) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sarn::platform::testing
