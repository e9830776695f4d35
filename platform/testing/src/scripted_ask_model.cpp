/*
 * Plays queued scripts as a model's replies. The model and its sessions share one State: script()
 * queues steps there, makeSession() adds a record, and respond() takes the oldest script and posts
 * a task for each step plus one that ends the reply. Tasks own the State but only watch the
 * session, so a dropped session gets no more callbacks. The State has no lock, so calls and posted
 * tasks must not overlap, and the queue must run tasks in the order posted.
 */
#include <platform/testing/scripted_ask_model.hpp>

#include <sarnvpn/ask/partial_json.hpp>

#include <nlohmann/json.hpp>

#include <deque>

namespace sarn::platform::testing {

struct ScriptedAskModel::State {
  AskPost post;
  AskAvailability availability = AskAvailability::yes();
  std::deque<std::vector<ScriptedAskStep>> scripts;
  std::vector<std::string> prewarmed;
  std::vector<Session> sessions;
  // Sessions that exist now. Records in `sessions` stay after their session is dropped, so the two
  // counts can differ.
  int live = 0;
};

namespace {

// Refers to its record by index, because a later makeSession() can reallocate the vector and leave
// a reference dangling.
class ScriptedSession final : public AskSession {
 public:
  ScriptedSession(std::shared_ptr<ScriptedAskModel::State> state, std::size_t index, std::vector<AskTool> tools)
      : state_(std::move(state)), index_(index), tools_(std::make_shared<std::vector<AskTool>>(std::move(tools))) {
    ++state_->live;
  }
  ~ScriptedSession() override { --state_->live; }

  void respond(std::string prompt, std::string schema, AskOptions options, AskSnapshotHandler onSnapshot,
               std::function<void()> onEnd, std::function<void(AskFailure)> onError) override {
    auto& replies = state_->sessions[index_].replies;
    const std::size_t reply = replies.size();
    replies.push_back({std::move(prompt), std::move(schema), options, {}});
    std::vector<ScriptedAskStep> steps;
    if (state_->scripts.empty()) {
      // Only a missing script fails. A queued script with no steps posts just the ending task, so
      // the reply ends normally.
      steps.push_back(ScriptedAskStep::fail(AskGenerationError::other));
    } else {
      steps = std::move(state_->scripts.front());
      state_->scripts.pop_front();
    }
    // Shared by the tasks of this reply: `raw` gathers the chunks and `done` marks a failure.
    auto raw = std::make_shared<std::string>();
    auto done = std::make_shared<bool>(false);
    for (auto& step : steps) {
      state_->post([alive = std::weak_ptr<int>(alive_), state = state_, index = index_, reply, tools = tools_, raw, done,
                    step = std::move(step), onSnapshot, onError]() {
        // After a failure the remaining tasks still run, but stop here.
        if (!alive.lock() || *done) return;
        switch (step.kind) {
          case ScriptedAskStep::Kind::toolCall:
            state->sessions[index].replies[reply].toolTurns.push_back(askToolTurn(*tools, step.name, step.text));
            break;
          case ScriptedAskStep::Kind::chunk:
            *raw += step.text;
            // Each snapshot covers the whole text so far: chunks {"a": and 1} give {"a":1} at the
            // second. Text that can't be read yet gives no snapshot and stays in `raw` for the
            // next chunk.
            if (auto read = app::readPartialJson(*raw)) onSnapshot(read->value, *raw);
            break;
          case ScriptedAskStep::Kind::failure:
            *done = true;
            onError({step.error, "scripted"});
            break;
        }
      });
    }
    // Posted last so that it follows the steps. A reply that failed doesn't also get onEnd.
    state_->post([alive = std::weak_ptr<int>(alive_), done, onEnd = std::move(onEnd)] {
      if (alive.lock() && !*done) onEnd();
    });
  }

 private:
  std::shared_ptr<ScriptedAskModel::State> state_;
  std::size_t index_;
  std::shared_ptr<std::vector<AskTool>> tools_;
  // The session holds the only lasting strong reference, so its destruction expires the tasks'
  // weak pointers. The number itself is never used.
  std::shared_ptr<int> alive_ = std::make_shared<int>();
};

}  // namespace

ScriptedAskModel::ScriptedAskModel(AskPost post) : state_(std::make_shared<State>()) { state_->post = std::move(post); }

void ScriptedAskModel::setAvailability(AskAvailability availability) { state_->availability = std::move(availability); }

void ScriptedAskModel::script(std::vector<ScriptedAskStep> steps) { state_->scripts.push_back(std::move(steps)); }

const std::vector<std::string>& ScriptedAskModel::prewarmed() const { return state_->prewarmed; }

const std::vector<ScriptedAskModel::Session>& ScriptedAskModel::sessions() const { return state_->sessions; }

int ScriptedAskModel::liveSessions() const { return state_->live; }

AskAvailability ScriptedAskModel::availability() { return state_->availability; }

void ScriptedAskModel::prewarm(const std::string& instructions) { state_->prewarmed.push_back(instructions); }

std::unique_ptr<AskSession> ScriptedAskModel::makeSession(std::vector<AskTool> tools, std::string instructions) {
  Session record;
  for (const auto& t : tools) {
    record.toolNames.push_back(t.name);
    record.toolSchemas.push_back(t.argumentsSchema);
  }
  record.instructions = std::move(instructions);
  // Recorded before the session is made, so its index is size() - 1. The index stays right because
  // records are only appended.
  state_->sessions.push_back(std::move(record));
  return std::make_unique<ScriptedSession>(state_, state_->sessions.size() - 1, std::move(tools));
}

}  // namespace sarn::platform::testing
