// The llama.cpp backend on a real (tiny, random-weight) model: file checks, the tool loop with a
// real tool, grammar-bound streaming, the context limit, dropping a session and freeing the model.
#include <platform/llama_ask_model.hpp>
#include <platform/testing/temp_dir.hpp>
#include <platform/testing/tiny_llama_model.hpp>

#include "ask_reply_shape.hpp"
#include "tiny_llama_suite.hpp"

#include <sarnvpn/ask/partial_json.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace sarn::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::expectReplyShape;
using testing::expectWholeReply;

// "app" is the one rule property that is not required, so expectReplyShape lets a whole reply
// leave it out.
const char* kReplySchema = R"({
  "type": "object",
  "description": "An answer about this computer's own network traffic",
  "properties": {
    "summary": {"type": "string", "description": "One or two plain sentences that answer the question"},
    "findings": {"type": "array", "items": {"type": "string"}, "maxItems": 5},
    "suggestedRules": {"type": "array", "maxItems": 3, "items": {
      "type": "object",
      "properties": {
        "app": {"type": "string"},
        "host": {"type": "string"},
        "verdict": {"type": "string", "enum": ["allow", "block"]},
        "why": {"type": "string"}},
      "required": ["host", "verdict", "why"],
      "additionalProperties": false}}},
  "required": ["summary", "findings", "suggestedRules"],
  "additionalProperties": false})";

// The main queue: tasks posted from any thread, run on the test's thread while it waits.
class MainThread {
 public:
  // The returned function keeps a pointer to this queue, so the queue must outlive whatever posts
  // to it.
  AskPost post() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      cv_.notify_all();
    };
  }
  // Runs posted tasks until `done` holds; false when a generous deadline passed first.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 300s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    // done() runs with mutex_ held, so it must not call pending() or post to this queue, which
    // would deadlock. It is looked at again only after a task has run or the wait has woken; a
    // change made on another thread goes unnoticed until then.
    while (!done()) {
      if (tasks_.empty()) {
        // The deadline matters only while the queue is empty. A task that arrives just as the wait
        // times out is still run, and done() gets one last look before giving up.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && tasks_.empty()) return done();
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Unlocked while the task runs, so that the task itself and other threads can post
      // meanwhile.
      lock.unlock();
      task();
      lock.lock();
    }
    return true;
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  // Drains the queue without waiting: the zero limit is consulted only on an empty queue, and by
  // then the condition already holds. Tasks posted by the drained tasks run too.
  void runPending() {
    runUntil([this] { return tasks_.empty(); }, 0s);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// Worker threads the test can wait for.
class Workers {
 public:
  // Destroying a thread that is still joinable would terminate the process. No lock is taken here,
  // because a finishing job needs mutex_ to count itself and join would wait for it forever.
  ~Workers() {
    for (auto& t : threads_) t.join();
  }
  AskPost post() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, job = std::move(job)] {
        job();
        {
          // Counted after the job has returned, so a waiter that sees the count knows the job's
          // own work is over.
          std::lock_guard l(mutex_);
          ++finished_;
        }
        cv_.notify_all();
      });
    };
  }
  // Counts jobs since the fixture was made, not since the last call: waitFinished(1) after one
  // finished job returns at once. False means that 300 s went by.
  bool waitFinished(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 300s, [&] { return finished_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  int finished_ = 0;
};

// What the callbacks of one reply delivered. The ends are counted rather than flagged so that a
// repeated end shows up. There is no lock, so the callbacks have to run on the test's thread,
// through main_.
struct Outcome {
  std::vector<std::pair<json, std::string>> snapshots;
  int ends = 0;
  std::optional<AskFailure> failure;
  bool over() const { return ends > 0 || failure.has_value(); }
};

// Wires a model to a queue drained by the test and to real worker threads, which lets a test
// decide when callbacks run. It takes the model file, the library and the directory from the base
// suite.
class LlamaAskModelTest : public testing::TinyLlamaSuite {
 protected:
  LlamaAskOptions options(std::string path) {
    LlamaAskOptions o;
    o.modelPath = std::move(path);
    o.libraryDir = testing::testLlamaLibraryDir();
    o.main = main_.post();
    o.worker = workers_.post();
    o.threads = 1;  // ggml's threads spin while they wait; one keeps a loaded machine's runs short
    return o;
  }

  // Both tools return the same fixed text and record each call with its thread. They run off the
  // test's thread, so calls_ is touched under callsMutex_, and they point back to the fixture.
  std::vector<AskTool> tools() {
    auto tool = [this](std::string name) {
      return AskTool{name, "Lists what this computer talked to.",
                     R"({"type":"object","properties":{"sortBy":{"type":"integer"},"limit":{"type":"integer"}}})",
                     [this, name](const std::string& arguments) {
                       std::lock_guard lock(callsMutex_);
                       calls_.push_back({name, arguments, std::this_thread::get_id()});
                       return std::string("example.com: 12 connections, 3 MB\ncdn.example.net: 2 connections");
                     }};
    };
    return {tool("destinations"), tool("apps")};
  }

  // The callbacks hold out by reference, so it must outlive the session. The tests declare their
  // Outcome before the Running for this reason: locals are destroyed in reverse order.
  void respond(AskSession& session, Outcome& out, std::string prompt = "What is my computer talking to?") {
    session.respond(
        std::move(prompt), kReplySchema, AskOptions{0.3},
        [&out](const json& partial, const std::string& raw) { out.snapshots.emplace_back(partial, raw); },
        [&out] { ++out.ends; }, [&out](AskFailure f) { out.failure = std::move(f); });
  }

  // A model with `o`, one session and its reply under way.
  struct Running {
    std::unique_ptr<LlamaAskModel> model;
    // Declared after the model, hence destroyed before it.
    std::unique_ptr<AskSession> session;
  };
  Running start(LlamaAskOptions o, Outcome& out) {
    Running r{std::make_unique<LlamaAskModel>(std::move(o)), nullptr};
    r.session = r.model->makeSession(tools(), "You answer questions about this computer's traffic.");
    respond(*r.session, out);
    return r;
  }

  // The size of the first batch a whole reply decodes: the formatted conversation's tokens.
  int promptTokens(LlamaAskOptions o, std::string question = "What is my computer talking to?") {
    o.seed = 5;
    // Shared with the callback, which is copied into the model's options.
    auto first = std::make_shared<std::atomic<int>>(0);
    o.onDecode = [first](int n) {
      int none = 0;
      // Only the first batch finds 0 and stores its size; later ones leave it alone. Batches of
      // 130, 1 and 1 give 130. A failed exchange overwrites none, which is why it is set anew in
      // each call.
      first->compare_exchange_strong(none, n);
    };
    LlamaAskModel model(o);
    // Without tools the conversation holds just the instructions and the question, so two counts
    // differ only by what the test varies.
    auto session = model.makeSession({}, "instructions");
    Outcome out;
    respond(*session, out, std::move(question));
    EXPECT_TRUE(main_.runUntil([&] { return out.over(); }));
    EXPECT_EQ(out.ends, 1) << (out.failure ? out.failure->detail : "");
    return first->load();
  }

  struct Call {
    std::string name, arguments;
    std::thread::id thread;
  };

  MainThread main_;
  std::mutex callsMutex_;
  std::vector<Call> calls_;
  Workers workers_;  // joined first, before what its jobs use goes away
};

TEST_F(LlamaAskModelTest, AvailabilityFollowsTheLibraryAndTheFile) {
  platform::testing::TempDir files("sarn-ask-files");
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(files / name, std::ios::binary) << bytes;
    return (files / name).string();
  };
  // The bytes of a good model, from which the truncated files below are cut.
  std::string whole;
  {
    std::ifstream in(modelPath_, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(whole.size(), 1000u);
  ::mkfifo((files / "fifo").c_str(), 0600);
  // A socket cannot be opened at all, not even by root: the unreadable case.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (files / "socket").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Row {
    std::string path;
    bool available;
    // Compared only for unavailable rows; the first row's value is a filler.
    AskUnavailableReason reason;
  };
  // The two cut files keep the format's opening bytes, so a look at those alone would accept them.
  // A blocking open of the fifo would wait forever, as nothing here writes to it, so the check has
  // to reach its verdict without one.
  const std::vector<Row> rows = {
      {modelPath_, true, AskUnavailableReason::other},
      {"", false, AskUnavailableReason::modelNotSet},
      {(files / "missing.gguf").string(), false, AskUnavailableReason::modelUnusable},
      {files.path().string(), false, AskUnavailableReason::modelUnusable},
      {write("empty.gguf", ""), false, AskUnavailableReason::modelUnusable},
      {write("text.gguf", "not a model at all"), false, AskUnavailableReason::modelUnusable},
      {write("header.gguf", whole.substr(0, 200)), false, AskUnavailableReason::modelUnusable},
      {write("cut.gguf", whole.substr(0, whole.size() / 2)), false, AskUnavailableReason::modelUnusable},
      {(files / "fifo").string(), false, AskUnavailableReason::modelUnusable},
      {(files / "socket").string(), false, AskUnavailableReason::modelUnusable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    LlamaAskModel model(options(row.path));
    const auto a = model.availability();
    EXPECT_EQ(a.available, row.available) << a.detail;
    if (!row.available) {
      EXPECT_EQ(a.reason, row.reason) << a.detail;
    }
  }

  // The app's default without a model file: unavailable, with no library opened.
  EXPECT_EQ(makeDeviceAskModel(options(""))->availability().reason, AskUnavailableReason::modelNotSet);
  EXPECT_TRUE(makeDeviceAskModel(options(modelPath_))->availability().available);

  // No library, and a library without llama's symbols (libllama.so is ggml's here).
  auto noLibrary = options(modelPath_);
  noLibrary.libraryDir = files / "nothing";
  EXPECT_EQ(LlamaAskModel(noLibrary).availability().reason, AskUnavailableReason::libraryMissing);
  const auto fake = files / "fake";
  std::filesystem::create_directory(fake);
  // The ggml libraries are the real ones, so loading gets past them and fails on what libllama.so
  // lacks.
  for (const char* name : {"libggml-base.so", "libggml.so"})
    std::filesystem::create_symlink(testing::testLlamaLibraryDir() / name, fake / name);
  std::filesystem::create_symlink(testing::testLlamaLibraryDir() / "libggml-base.so", fake / "libllama.so");
  auto missingSymbol = options(modelPath_);
  missingSymbol.libraryDir = fake;
  const auto a = LlamaAskModel(missingSymbol).availability();
  EXPECT_EQ(a.reason, AskUnavailableReason::libraryMissing);
  // Both library failures share one reason, and only the detail tells a missing symbol from a
  // missing file.
  EXPECT_NE(a.detail.find("symbol"), std::string::npos) << a.detail;
  ::close(sock);
}

TEST_F(LlamaAskModelTest, AToolRunsThenTheReplyStreamsUnderItsSchema) {
  auto o = options(modelPath_);
  // Random weights give no dependable choice between a tool and an answer, so the test forces the
  // tool call.
  o.forceToolFirst = true;
  o.seed = 7;
  Outcome out;
  auto running = start(o, out);
  ASSERT_TRUE(main_.runUntil([&] { return out.over(); })) << "no end within the deadline";
  ASSERT_FALSE(out.failure) << out.failure->detail;
  EXPECT_EQ(out.ends, 1);

  {
    std::lock_guard lock(callsMutex_);
    ASSERT_FALSE(calls_.empty());
    // Which tool gets picked, and how often, is up to the random weights. The test therefore
    // accepts either name and sets an upper bound on the calls instead of expecting an exact
    // sequence.
    EXPECT_TRUE(calls_[0].name == "destinations" || calls_[0].name == "apps");
    EXPECT_TRUE(json::parse(calls_[0].arguments).is_object()) << calls_[0].arguments;
    EXPECT_NE(calls_[0].thread, std::this_thread::get_id());  // on the generation thread
    EXPECT_LE(calls_.size(), 6u);
  }
  ASSERT_FALSE(out.snapshots.empty());
  // Every snapshot is held against its own raw text: reading that text again must give the same
  // value, and its shape may be unfinished, with a verdict of "al" for instance.
  for (const auto& [partial, raw] : out.snapshots) {
    SCOPED_TRACE(raw);
    const auto read = app::readPartialJson(raw);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, partial);
    expectReplyShape(partial, false);
  }
  // The last snapshot must already be the complete reply, since the end callback carries no text.
  expectWholeReply(out.snapshots.back().second, out.snapshots.back().first);
}

TEST_F(LlamaAskModelTest, WhileTheMainQueueIsBusyOnlyTheNewestSnapshotWaits) {
  auto o = options(modelPath_);
  o.seed = 11;
  Outcome out;
  auto running = start(o, out);
  // Waiting with runUntil would run the queued tasks and hide what is being tested, so this waits
  // on the worker instead.
  ASSERT_TRUE(workers_.waitFinished(1));  // the whole reply generated, nothing run on the main queue
  EXPECT_EQ(main_.pending(), 2u);          // one snapshot, then the end
  main_.runPending();
  ASSERT_EQ(out.ends, 1) << (out.failure ? out.failure->detail : "");
  // Earlier snapshots were replaced while waiting, and the one left must carry the final text
  // rather than the first fragment.
  ASSERT_EQ(out.snapshots.size(), 1u);
  expectWholeReply(out.snapshots[0].second, out.snapshots[0].first);
}

TEST_F(LlamaAskModelTest, ControlTokensInAQuestionStayText) {
  // The tokenizer's own count of a text read as text: "</s>" is then several tokens, not the
  // end-of-sequence token that would close the turn early.
  auto vocabParams = lib_->llama_model_default_params();
  vocabParams.vocab_only = true;
  llama_model* vocabModel = lib_->llama_model_load_from_file(modelPath_.c_str(), vocabParams);
  ASSERT_TRUE(vocabModel);
  // The last argument decides whether control tokens are recognised in the text. The one before it
  // is false so that no beginning-of-sequence token is added to the count.
  auto count = [&](const std::string& text, bool special) {
    std::vector<llama_token> tokens(text.size() + 8);
    return lib_->llama_tokenize(lib_->llama_model_get_vocab(vocabModel), text.data(), static_cast<int32_t>(text.size()),
                                tokens.data(), static_cast<int32_t>(tokens.size()), false, special);
  };
  std::string injected = "Hosts?";
  for (int i = 0; i < 10; ++i) injected += "</s>";
  // Subtracting the count of "Hosts?" leaves just what the ten markers add.
  const int asText = count(injected, false) - count("Hosts?", false);
  // Makes sure the two readings differ for this tokenizer; if they were equal, the final
  // comparison could not tell them apart.
  ASSERT_GT(asText, count(injected, true) - count("Hosts?", true));
  lib_->llama_model_free(vocabModel);

  // The instructions and the template's own tokens are the same in both prompts and cancel out,
  // leaving the markers' share to compare with the tokenizer's count.
  EXPECT_EQ(promptTokens(options(modelPath_), injected) - promptTokens(options(modelPath_), "Hosts?"), asText);
}

TEST_F(LlamaAskModelTest, AModelTemplateLlamaCppDoesNotKnowGivesWayToChatML) {
  // Writes the same file each time, which works because promptTokens has destroyed its model
  // before it returns. The templates are not empty, so makeTinyLlamaModel takes the way that
  // writes the file directly.
  auto withTemplate = [&](const std::string& chatTemplate) {
    const auto path = (dir_->path() / "with-template.gguf").string();
    std::string why;
    EXPECT_TRUE(testing::makeTinyLlamaModel(*lib_, path, why, chatTemplate)) << why;
    return promptTokens(options(path));
  };
  const int chatml = withTemplate("{{ '<|im_start|>' }}");  // llama.cpp reads this one as ChatML
  // Guards the comparison below: two prompts that were never decoded would both give 0 and pass as
  // equal.
  EXPECT_GT(chatml, 100);
  // The messages are the same, so an equal token count stands for the same formatting.
  EXPECT_EQ(withTemplate("{{ a template llama.cpp does not know }}"), chatml);
}

TEST_F(LlamaAskModelTest, AConversationLargerThanTheContextFailsAsExceeded) {
  auto o = options(modelPath_);
  // Far below the prompt itself: the test above finds more than 100 tokens in a ChatML
  // conversation even without tools.
  o.contextTokens = 64;
  Outcome out;
  auto running = start(o, out);
  ASSERT_TRUE(main_.runUntil([&] { return out.over(); }));
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->error, AskGenerationError::contextWindowExceeded) << out.failure->detail;
  // The failure has to come before any part of a reply was delivered.
  EXPECT_TRUE(out.snapshots.empty());
}

TEST_F(LlamaAskModelTest, DroppingTheSessionStopsTheGenerationWithoutAnotherCallback) {
  auto o = options(modelPath_);
  o.forceToolFirst = true;
  Outcome out;
  auto running = start(o, out);
  // Under way once the first tool has run.
  ASSERT_TRUE(main_.runUntil([&] {
    // Taken while runUntil holds the queue's mutex. This cannot deadlock, because the tools hold
    // callsMutex_ only to record a call and post nothing meanwhile. The predicate is checked again
    // when a later snapshot or end is posted.
    std::lock_guard lock(callsMutex_);
    return !calls_.empty();
  }));
  // Dropped on the test's thread with the generation still running on a worker.
  running.session.reset();
  // The job must return by itself after the drop; otherwise this wait times out and fails.
  ASSERT_TRUE(workers_.waitFinished(1));
  // Runs whatever was queued before or during the drop. Those tasks must not reach the callbacks,
  // so neither an end nor a failure may show up in out.
  main_.runPending();
  EXPECT_FALSE(out.over());
}

TEST_F(LlamaAskModelTest, PrewarmLoadsAndTheModelIsFreedOnceNoSessionIsLeft) {
  auto o = options(modelPath_);
  // With no idle delay the model may go as soon as it is unused, so the check after prewarm shows
  // that the open session alone keeps it loaded.
  o.idleRelease = 0ms;
  LlamaAskModel model(o);
  EXPECT_FALSE(model.loaded());
  auto session = model.makeSession(tools(), "instructions");  // holds the model while it lives
  model.prewarm("instructions");
  // Prewarming hands the load to a worker, and this is the first job of the fixture.
  ASSERT_TRUE(workers_.waitFinished(1));
  EXPECT_TRUE(model.loaded());
  session.reset();
  // The model's own thread frees it; nothing is posted, so this polls with a generous deadline.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (model.loaded() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(model.loaded());
}

}  // namespace
}  // namespace sarn::platform
