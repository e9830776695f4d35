/*
 * Stands in for a language model where none can be used. It reports why through `availability`,
 * and its sessions answer each request with an error carrying that reason, handed to the poster if
 * there is one.
 */
#include <platform/ask_model.hpp>

namespace sarn::platform {
namespace {

class FailingSession final : public AskSession {
 public:
  FailingSession(AskAvailability why, AskPost post) : why_(std::move(why)), post_(std::move(post)) {}
  void respond(std::string, std::string, AskOptions, AskSnapshotHandler, std::function<void()>,
               std::function<void(AskFailure)> onError) override {
    AskFailure failure{AskGenerationError::other, "no model: " + why_.detail};
    // Without a poster, onError runs inside respond() itself, before the call returns.
    if (!post_) {
      onError(std::move(failure));
      return;
    }
    // The task holds just a weak reference to `alive_`, whose sole owner is the session, so a
    // queued task does not prolong the session's life.
    post_([alive = std::weak_ptr<int>(alive_), onError = std::move(onError), failure = std::move(failure)]() mutable {
      if (alive.lock()) onError(std::move(failure));
    });
  }

 private:
  AskAvailability why_;
  AskPost post_;
  std::shared_ptr<int> alive_ = std::make_shared<int>();  // a failure posted after the drop is not reported
};

}  // namespace

UnavailableAskModel::UnavailableAskModel(AskAvailability why, AskPost post) : why_(std::move(why)), post_(std::move(post)) {
  // Forced to false, whatever the caller's reason said.
  why_.available = false;
}

AskAvailability UnavailableAskModel::availability() { return why_; }

void UnavailableAskModel::prewarm(const std::string&) {}

std::unique_ptr<AskSession> UnavailableAskModel::makeSession(std::vector<AskTool>, std::string) {
  return std::make_unique<FailingSession>(why_, post_);
}

}  // namespace sarn::platform
