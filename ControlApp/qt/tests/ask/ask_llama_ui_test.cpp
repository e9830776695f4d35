// The Ask sheet on the llama.cpp backend for real: the tiny random-weight model the test makes
// through llama.cpp's own API, the app's factory for the on-device model, the Guardian live rig on
// manual time, offscreen. The sheet answers the overview by itself with a reply that keeps to the
// schema; without a model file it shows the standard answer under its note; a model file removed
// or cut short between the gate and the first question ends that question with the standard
// answer and the "could not answer" note, and the next question too.
#include "ask_reply_shape.hpp"
#include "ask_ui_rig.hpp"
#include "tiny_llama_suite.hpp"

#include <sarnvpn/ask/ask_reply.hpp>

#include <platform/llama_ask_model.hpp>
#include <platform/testing/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;
using testing::find;

// Where the model loads and generates: each job on a thread of its own, or held until released.
class Workers {
 public:
  ~Workers() { join(); }
  platform::AskPost post() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      if (held_) waiting_.push_back(std::move(job));
      else threads_.emplace_back(std::move(job));
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    for (auto& job : waiting_) threads_.emplace_back(std::move(job));
    waiting_.clear();
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
      waiting_.clear();
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::vector<std::function<void()>> waiting_;
  std::vector<std::thread> threads_;
};

// The device model with the reply's latest generated text kept, to read the reply as written.
class RecordingAskModel final : public platform::AskModel {
 public:
  explicit RecordingAskModel(std::unique_ptr<platform::AskModel> inner) : inner_(std::move(inner)) {}
  platform::AskAvailability availability() override { return inner_->availability(); }
  void prewarm(const std::string& instructions) override { inner_->prewarm(instructions); }
  std::unique_ptr<platform::AskSession> makeSession(std::vector<platform::AskTool> tools,
                                                    std::string instructions) override {
    return std::make_unique<Session>(inner_->makeSession(std::move(tools), std::move(instructions)), raw_);
  }
  // The latest reply's text so far (main queue only).
  const std::string& raw() const { return *raw_; }

 private:
  class Session final : public platform::AskSession {
   public:
    Session(std::unique_ptr<platform::AskSession> inner, std::shared_ptr<std::string> raw)
        : inner_(std::move(inner)), raw_(std::move(raw)) {}
    void respond(std::string prompt, std::string schema, platform::AskOptions options,
                 platform::AskSnapshotHandler onSnapshot, std::function<void()> onEnd,
                 std::function<void(platform::AskFailure)> onError) override {
      raw_->clear();
      inner_->respond(std::move(prompt), std::move(schema), options,
                      [raw = raw_, onSnapshot = std::move(onSnapshot)](const nlohmann::json& partial, const std::string& text) {
                        *raw = text;
                        onSnapshot(partial, text);
                      },
                      std::move(onEnd), std::move(onError));
    }

   private:
    std::unique_ptr<platform::AskSession> inner_;
    std::shared_ptr<std::string> raw_;
  };
  std::unique_ptr<platform::AskModel> inner_;
  std::shared_ptr<std::string> raw_ = std::make_shared<std::string>();
};

// Made before the rig, whose parts hand the model in; the workers are joined before the rig's
// queue goes (see ~LlamaRig).
struct LlamaModelParts {
  Workers workers;
  RecordingAskModel* model = nullptr;
};

struct LlamaRig : LlamaModelParts, testing::GuardianLiveRig {
  // The app's factory for the on-device model over `modelPath` (empty: none set).
  explicit LlamaRig(std::string modelPath)
      : GuardianLiveRig([this, modelPath](AppContext::Parts& parts) {
          platform::LlamaAskOptions o;
          o.modelPath = modelPath;
          o.libraryDir = platform::testing::testLlamaLibraryDir();
          o.main = [q = queue](std::function<void()> task) { q->post(std::move(task)); };
          o.worker = workers.post();
          o.threads = 1;  // ggml's threads spin while they wait; one keeps a loaded machine's runs short
          auto m = std::make_unique<RecordingAskModel>(platform::makeDeviceAskModel(std::move(o)));
          model = m.get();
          parts.askModel = std::move(m);
        }) {
    writeFlows(kit::GuardianFlows{600, {testing::guardianFlowRow("example.com", 2, 400, 9000),
                                        testing::guardianFlowRow("tracker.example", 1, 100, 700, 3)}});
  }
  // Dropping the window drops the conversation's session, which stops its generation; the jobs
  // are joined while the queue they post to still exists.
  ~LlamaRig() {
    window.reset();
    workers.join();
  }
  // Real generation on a loaded machine: a generous bound.
  bool waitLong(const std::function<bool()>& done) {
    return testing::waitFor([&] {
      queue->drain();
      return done();
    }, 180s);
  }
};

class AskOnLlama : public platform::testing::TinyLlamaSuite {
 protected:
  // A copy of the tiny model this test may remove or cut.
  std::filesystem::path modelCopy(const platform::testing::TempDir& into) {
    const auto path = into.path() / "model.gguf";
    std::filesystem::copy_file(modelPath_, path);
    return path;
  }
};

TEST_F(AskOnLlama, TheSheetAnswersTheOverviewByItselfWithAReplyUnderTheSchema) {
  platform::testing::TempDir files("sarn-ask-llama-sheet");
  LlamaRig rig(modelCopy(files).string());
  QQuickWindow* sheet = testing::openAskSheet(rig, false);
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(testing::askSheetState(sheet));
  ASSERT_TRUE(testing::askSheetState(sheet)->showsView()) << testing::askSheetState(sheet)->note().toStdString();
  ASSERT_TRUE(rig.waitLong([&] { return testing::askAnswered(sheet); }));

  const auto& row = testing::askState(sheet)->list().at(0);
  EXPECT_EQ(row.question, "What is my computer talking to?");
  EXPECT_FALSE(row.standard) << row.note.toStdString();
  EXPECT_TRUE(row.note.isEmpty());
  // The reply as generated is whole and keeps to the schema; the exchange shows what it says.
  const auto whole = nlohmann::json::parse(rig.model->raw(), nullptr, false);
  ASSERT_FALSE(whole.is_discarded()) << rig.model->raw();
  platform::testing::expectReplyShape(whole, true);
  const auto reply = MacAskReply::fromContent(whole);
  EXPECT_EQ(row.summary.toStdString(), reply.summary);
  EXPECT_EQ(static_cast<std::size_t>(row.findings.size()), reply.findings.size());
  // A rule names a host to be shown; the random model may leave it blank.
  std::size_t named = 0;
  for (const auto& rule : reply.suggestedRules) named += rule.host.find_first_not_of(" \t") != std::string::npos;
  EXPECT_EQ(static_cast<std::size_t>(row.suggestions.size()), named) << rig.model->raw();
  EXPECT_TRUE(find<QQuickItem>(sheet, "askBar")->isEnabled());
}

TEST_F(AskOnLlama, WithoutAModelFileTheFallbackShowsItsNote) {
  LlamaRig rig("");
  QQuickWindow* sheet = testing::openAskSheet(rig, false);
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(testing::askSheetState(sheet));
  EXPECT_FALSE(testing::askSheetState(sheet)->showsView());
  EXPECT_EQ(find<QQuickItem>(sheet, "askFallbackNoteText")->property("text").toString(),
            "Install an on-device model for answers from the on-device model; this is the standard answer.");
  EXPECT_EQ(find<QQuickItem>(sheet, "macAskView"), nullptr);
}

// The gate saw a usable file; it is gone (or cut short) by the time the model loads it.
TEST_F(AskOnLlama, AModelFileLostBetweenTheGateAndTheQuestionEndsInTheStandardAnswer) {
  const struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> lose;
  } cases[] = {
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"cut short", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2); }},
  };
  const QString couldNot = "The on-device model could not answer; this is the standard answer.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir files("sarn-ask-llama-lost");
    const auto path = modelCopy(files);
    LlamaRig rig(path.string());
    rig.workers.hold();
    QQuickWindow* sheet = testing::openAskSheet(rig, false);
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(testing::askSheetState(sheet)->showsView());
    // The prewarm and the overview's reply wait for a worker.
    ASSERT_TRUE(rig.until([&] { return rig.workers.waiting() == 2; }));
    c.lose(path);
    rig.workers.release();
    ASSERT_TRUE(rig.waitLong([&] { return testing::askAnswered(sheet); }));
    auto* st = testing::askState(sheet);
    ASSERT_EQ(st->list().rowCount(), 1);
    EXPECT_TRUE(st->list().at(0).standard);
    EXPECT_EQ(st->list().at(0).note, couldNot);
    EXPECT_FALSE(st->list().at(0).sentences.isEmpty());
    ASSERT_TRUE(rig.until([&] { return find<QQuickItem>(sheet, "askNote0") && find<QQuickItem>(sheet, "askNote0")->isVisible(); }));
    EXPECT_TRUE(find<QQuickItem>(sheet, "askBar")->isEnabled());

    // The next question meets the same file and ends the same way.
    st->setText("Anything unusual?");
    st->send();
    ASSERT_TRUE(rig.waitLong([&] { return st->list().rowCount() == 2 && testing::askAnswered(sheet); }));
    EXPECT_TRUE(st->list().at(1).standard);
    EXPECT_EQ(st->list().at(1).note, couldNot);
  }
}

}  // namespace
}  // namespace sarn::app
