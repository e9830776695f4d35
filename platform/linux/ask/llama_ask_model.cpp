/*
 * Answers questions with a local GGUF model through llama.cpp. A session hands each request to a
 * worker, where a Reply loads or reuses the model, then loops: it builds a grammar for the next
 * step, samples one JSON object, and either runs the tool call in it and feeds the result back, or
 * ends with the reply. Partial replies, the end and errors go through postMain. Shared holds the
 * model, the cached file check and the session count for the sessions, replies and idle thread.
 * Dropping a session sets its cancel flags, which silences replies still running.
 */
#include <platform/llama_ask_model.hpp>

#include "llama_grammar.hpp"
#include "llama_library.hpp"

#include <sarnvpn/ask/partial_json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

namespace sarn::platform {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Tools are offered while toolSteps is 0 to 5. At 6 the grammar has the reply alternative alone,
// so a conversation takes at most seven steps.
constexpr int kMaxToolSteps = 6;

// Derived from the running executable: /opt/x/bin/tool gives /opt/x/lib/sarnvpn/llama. The path is
// empty when the link cannot be read.
std::filesystem::path defaultLibraryDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path() / "lib" / "sarnvpn" / "llama";
}

AskAvailability unusable(const std::string& path, const std::string& why) {
  return AskAvailability::no(AskUnavailableReason::modelUnusable, path + ": " + why);
}

// The file as the loader will see it: opened read-only (never blocking on a FIFO), a regular
// file that starts with the GGUF magic, whose metadata llama.cpp's own reader takes and whose
// every tensor lies inside the file.
AskAvailability checkModelFile(const LlamaLibrary& lib, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return unusable(path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unusable(path, "not a regular file");
  }
  // pread leaves the file offset at 0, where the GGUF reader must start.
  char magic[4] = {};
  if (st.st_size < 4 || ::pread(fd, magic, 4, 0) != 4 || std::memcmp(magic, "GGUF", 4) != 0) {
    ::close(fd);
    return unusable(path, "not a GGUF file");
  }
  // From here the FILE owns the descriptor, so fclose closes both; closing fd as well would be a
  // double close.
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return unusable(path, "cannot be read");
  }
  // The first parameter, no_alloc, keeps this to metadata: no tensor data is read into memory.
  gguf_context* gguf = lib.gguf_init_from_file_ptr(file, {true, nullptr});
  std::fclose(file);
  if (!gguf) return unusable(path, "its GGUF header cannot be read");
  // Finds the furthest byte the file must have. With the data at 1000 and a 4096-byte tensor at
  // offset 512, end is 5608, so a file of 5000 bytes is cut short. Starting at the data offset
  // makes a file without tensors reach that far too.
  std::size_t end = lib.gguf_get_data_offset(gguf);
  for (int64_t i = 0, n = lib.gguf_get_n_tensors(gguf); i < n; ++i)
    end = std::max(end, lib.gguf_get_data_offset(gguf) + lib.gguf_get_tensor_offset(gguf, i) +
                            lib.gguf_get_tensor_size(gguf, i));
  lib.gguf_free(gguf);
  if (end > static_cast<std::size_t>(st.st_size)) return unusable(path, "cut short");
  return AskAvailability::yes();
}

// Owns the llama_model and frees it with the last shared_ptr. Copying is deleted because two
// owners would free it twice. The library behind `lib` has to outlive it.
struct LoadedModel {
  LoadedModel(const LlamaLibrary* l, llama_model* m) : lib(l), model(m) {}
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  ~LoadedModel() { lib->llama_model_free(model); }
  const LlamaLibrary* lib;
  llama_model* model;
};

// The schema of one step: a call of any tool (while calls are allowed) or the reply.
std::string stepSchema(const std::vector<AskTool>& tools, bool allowTools, bool allowReply, const json& reply) {
  // One alternative per tool plus one for the reply; two tools and a reply give a oneOf of three.
  // The caller has to allow at least one kind, or the list is empty.
  json alternatives = json::array();
  if (allowTools) {
    for (const auto& t : tools) {
      json arguments = json::parse(t.argumentsSchema, nullptr, false);
      // A tool whose argument schema does not parse to an object still gets a usable alternative
      // that accepts any object as arguments.
      if (arguments.is_discarded() || !arguments.is_object()) arguments = json{{"type", "object"}};
      alternatives.push_back({{"type", "object"},
                              {"properties", {{"tool", {{"const", t.name}}}, {"arguments", arguments}}},
                              {"required", {"tool", "arguments"}},
                              {"additionalProperties", false}});
    }
  }
  if (allowReply)
    alternatives.push_back({{"type", "object"},
                            {"properties", {{"reply", reply}}},
                            {"required", {"reply"}},
                            {"additionalProperties", false}});
  return json{{"oneOf", alternatives}}.dump();
}

// Describes in words the same shapes that stepSchema() enforces through the grammar. The two must
// agree, or the model is pushed towards text the grammar rejects.
std::string systemTurn(const std::string& instructions, const std::vector<AskTool>& tools, const std::string& schema) {
  std::string text = instructions;
  text += "\n\nEach of your turns is one JSON object. ";
  if (!tools.empty()) {
    text +=
        "To look at the data, call a tool with {\"tool\": <name>, \"arguments\": <its arguments>}; its result "
        "comes back in the next message. ";
  }
  text += "To answer, write {\"reply\": <the answer>}.\n";
  if (!tools.empty()) {
    text += "\nTools:\n";
    for (const auto& t : tools) text += "- " + t.name + ": " + t.description + " Arguments: " + t.argumentsSchema + "\n";
  }
  text += "\nThe answer follows this JSON schema:\n" + schema;
  return text;
}

// Where the reply's value starts in a step's text ({"reply": ...}), or npos while it has not.
std::size_t replyStart(const std::string& text) {
  // Works on unfinished text and is called again as it grows: `{"rep` gives npos, and `{"reply":
  // "h` gives 10, the opening quote. For a tool call it stays npos, so no snapshots are made of
  // one.
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && std::strchr(" \t\r\n", text[i])) ++i;
  };
  blanks();
  if (i >= text.size() || text[i] != '{') return std::string::npos;
  ++i;
  blanks();
  static constexpr std::string_view key = "\"reply\"";
  if (text.compare(i, key.size(), key) != 0) return std::string::npos;
  i += key.size();
  blanks();
  if (i >= text.size() || text[i] != ':') return std::string::npos;
  ++i;
  blanks();
  return i < text.size() ? i : std::string::npos;
}

}  // namespace

// `mutex` guards model, sessions, lastUse and stopping, and is held only briefly. loadMutex may be
// held while taking `mutex` or checkMutex, never the other way round. The options are set before
// the idle thread starts and are read without a lock.
struct LlamaAskModel::Shared {
  LlamaAskOptions options;

  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<LoadedModel> model;  // guarded by mutex
  int sessions = 0;
  Clock::time_point lastUse = Clock::now();
  bool stopping = false;

  std::mutex loadMutex;  // one load at a time

  std::mutex checkMutex;
  bool checked = false;
  struct stat checkedStat {};
  AskAvailability checkedResult;

  const LlamaLibrary* library(std::string& error) const {
    const auto dir = options.libraryDir.empty() ? defaultLibraryDir() : options.libraryDir;
    return LlamaLibrary::open(dir, error);
  }

  // The header check is repeated only when the file's device, inode, size, mtime or mode differs
  // from the last one checked; failures are cached as well. checkMutex stays held during the
  // check, so callers arriving together share one result.
  AskAvailability check() {
    std::string error;
    const LlamaLibrary* lib = library(error);
    if (!lib) return AskAvailability::no(AskUnavailableReason::libraryMissing, error);
    if (options.modelPath.empty()) return AskAvailability::no(AskUnavailableReason::modelNotSet, "no model file is set");
    struct stat st {};
    if (::stat(options.modelPath.c_str(), &st) != 0) return unusable(options.modelPath, std::strerror(errno));
    std::lock_guard lock(checkMutex);
    const bool same = checked && st.st_dev == checkedStat.st_dev && st.st_ino == checkedStat.st_ino &&
                      st.st_size == checkedStat.st_size && st.st_mtim.tv_sec == checkedStat.st_mtim.tv_sec &&
                      st.st_mtim.tv_nsec == checkedStat.st_mtim.tv_nsec && st.st_mode == checkedStat.st_mode;
    if (!same) {
      checkedResult = checkModelFile(*lib, options.modelPath);
      checkedStat = st;
      checked = true;
    }
    return checkedResult;
  }

  void touch() {
    {
      std::lock_guard lock(mutex);
      lastUse = Clock::now();
    }
    wake.notify_all();
  }

  // On a worker: the model in memory, loading it first when needed.
  std::shared_ptr<LoadedModel> load(AskFailure& failure) {
    // Callers that queued behind a load find the model set once they get the lock and return it,
    // so the file is not loaded twice. `mutex` is not held during the slow part, so sessions can
    // start and end meanwhile.
    std::lock_guard loading(loadMutex);
    {
      std::lock_guard lock(mutex);
      if (model) return model;
    }
    const auto availability = check();
    if (!availability.available) {
      failure = {AskGenerationError::other, availability.detail};
      return nullptr;
    }
    std::string error;
    const LlamaLibrary* lib = library(error);
    auto params = lib->llama_model_default_params();
    // Keeps every layer on the CPU.
    params.n_gpu_layers = 0;
    llama_model* m = lib->llama_model_load_from_file(options.modelPath.c_str(), params);
    if (!m) {
      failure = {AskGenerationError::other, options.modelPath + ": llama.cpp cannot load it"};
      return nullptr;
    }
    auto loaded = std::make_shared<LoadedModel>(lib, m);
    {
      std::lock_guard lock(mutex);
      model = loaded;
      lastUse = Clock::now();
    }
    // The idle thread may be in its wait without a deadline, since there was no model. It has to
    // wake to start timing this one, which matters for a prewarm with no session.
    wake.notify_all();
    return loaded;
  }

  // Frees the model once no session has been alive for `idleRelease` (a generation under way
  // keeps its own reference until it ends).
  void idleLoop() {
    // Waits for a deadline only when there is a model and no session; otherwise it sleeps until
    // notified. With an idleRelease of 60 s and a last use at second 100, the model goes at 160.
    // Any wake-up rechecks all conditions, so early or spurious ones do no harm.
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (model && sessions == 0) {
        const auto deadline = lastUse + options.idleRelease;
        if (Clock::now() >= deadline) {
          auto freed = std::move(model);
          // Freeing a model can take a while, so it happens outside the lock. The state may have
          // changed by the time the lock is back, hence the `continue`.
          lock.unlock();
          freed.reset();
          lock.lock();
          continue;
        }
        wake.wait_until(lock, deadline);
      } else {
        wake.wait(lock);
      }
    }
  }

  // Without a worker option each job gets a detached thread. Nothing joins it, so a job has to own
  // what it uses through shared pointers.
  void run(std::function<void()> job) const {
    if (options.worker) options.worker(std::move(job));
    else std::thread(std::move(job)).detach();
  }

  // Without a main option the task runs right here on the calling thread. Callers must therefore
  // hold no lock that the task takes.
  void postMain(std::function<void()> task) const {
    if (options.main) options.main(std::move(task));
    else task();
  }

  int threads() const {
    if (options.threads > 0) return options.threads;
    // Half the hardware threads, between 1 and 4: 16 gives 4, 6 gives 3, and an unknown count,
    // reported as 0, gives 1.
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1, 4);
  }
};

namespace {

// One reply, from the generation thread to the main queue.
class Reply : public std::enable_shared_from_this<Reply> {
 public:
  // Everything a reply needs, held by value or shared pointer, since the session may be destroyed
  // while the worker still runs.
  struct Request {
    std::shared_ptr<LlamaAskModel::Shared> shared;
    std::shared_ptr<const std::vector<AskTool>> tools;
    std::string instructions;
    std::string prompt;
    std::string schema;
    AskOptions options;
    std::shared_ptr<std::atomic<bool>> cancelled;
    AskSnapshotHandler onSnapshot;
    std::function<void()> onEnd;
    std::function<void(AskFailure)> onError;
  };
  explicit Reply(Request r) : r_(std::move(r)) {}

  void run() {
    std::optional<AskFailure> failure;
    try {
      failure = generate();
    } catch (const std::exception& e) {
      // llama.cpp's C functions may let a C++ exception through; it must not end the worker.
      failure = AskFailure{AskGenerationError::other, e.what()};
    }
    // A cancelled reply reports nothing, not even the failure that its aborted decode produced.
    if (r_.cancelled->load()) return;
    r_.shared->touch();
    r_.shared->postMain([self = shared_from_this(), failure = std::move(failure)]() mutable {
      // Checked again because the session may have been dropped while this task was queued. When
      // sessions are destroyed on the thread that runs these tasks, no callback follows the
      // destruction.
      if (self->r_.cancelled->load()) return;
      if (failure) self->r_.onError(std::move(*failure));
      else self->r_.onEnd();
    });
  }

 private:
  // Frees the llama.cpp objects on every way out of generate(), exceptions included. It is
  // declared there after the model reference, so the context is gone before the model can be.
  struct Resources {
    const LlamaLibrary* lib = nullptr;
    llama_context* ctx = nullptr;
    llama_sampler* grammar = nullptr;
    llama_sampler* chain = nullptr;  // temperature, then the distribution
    ~Resources() {
      if (grammar) lib->llama_sampler_free(grammar);
      if (chain) lib->llama_sampler_free(chain);
      if (ctx) lib->llama_free(ctx);
    }
  };

  // The grammar sampler, then the temperature, then the distribution. The token is drawn first
  // without the grammar and kept when the grammar takes it (one token checked, not the whole
  // vocabulary); otherwise it is drawn again from the tokens the grammar allows. Either way it
  // follows the grammar-bound distribution, as rejection sampling does.
  llama_token sample(Resources& res, int32_t vocabSize) {
    llama_token token = lib_->llama_sampler_sample(res.chain, res.ctx, -1);
    llama_token_data one{token, 1.0f, 0.0f};
    llama_token_data_array single{&one, 1, -1, false};
    lib_->llama_sampler_apply(res.grammar, &single);
    // The grammar marks a token it does not allow by setting its logit to minus infinity.
    if (std::isinf(one.logit)) {
      const float* logits = lib_->llama_get_logits_ith(res.ctx, -1);
      candidates_.resize(static_cast<std::size_t>(vocabSize));
      // Starts over from the raw logits of the last decoded token, since the first draw was made
      // without the grammar. The grammar must be applied before the chain, so that the
      // distribution sees forbidden tokens as impossible.
      for (int32_t i = 0; i < vocabSize; ++i) candidates_[static_cast<std::size_t>(i)] = {i, logits[i], 0.0f};
      llama_token_data_array all{candidates_.data(), candidates_.size(), -1, false};
      lib_->llama_sampler_apply(res.grammar, &all);
      lib_->llama_sampler_apply(res.chain, &all);
      // `selected` is set by the distribution sampler, which is why that one has to be last in the
      // chain.
      token = all.data[all.selected].id;
    }
    // Moves the grammar past the chosen token. The test above only applied the grammar and did not
    // advance it.
    lib_->llama_sampler_accept(res.grammar, token);
    return token;
  }

  static AskFailure exceeded(const std::string& what) { return {AskGenerationError::contextWindowExceeded, what}; }

  // At most one snapshot waits on the main queue; a newer one replaces it there.
  void snapshot(json partial, std::string raw) {
    // postMain() is called after pendingMutex_ is released, because the task locks it again and
    // may run inline. When three snapshots arrive before the main queue gets to the task, the
    // handler is called once, with the third.
    bool post = false;
    {
      std::lock_guard lock(pendingMutex_);
      pending_ = std::make_pair(std::move(partial), std::move(raw));
      post = !posted_;
      posted_ = true;
    }
    if (!post) return;
    r_.shared->postMain([self = shared_from_this()] {
      std::optional<std::pair<json, std::string>> latest;
      {
        std::lock_guard lock(self->pendingMutex_);
        latest = std::move(self->pending_);
        self->pending_.reset();
        self->posted_ = false;
      }
      if (latest && !self->r_.cancelled->load()) self->r_.onSnapshot(latest->first, latest->second);
    });
  }

  // Formats the turns with the given template; `open` adds the start of the next assistant turn.
  // An empty result means failure. The messages hold bare pointers into `turns`, which must stay
  // unchanged during the call.
  std::string applyTemplate(const char* tmpl, const std::vector<std::pair<std::string, std::string>>& turns, bool open) {
    std::vector<llama_chat_message> messages;
    for (const auto& [role, content] : turns) messages.push_back({role.c_str(), content.c_str()});
    std::string out(4096, '\0');
    // The call returns the full length even when the buffer is too small. A conversation of 10000
    // bytes returns 10000 against 4096, the buffer grows, and the second pass fits.
    for (int pass = 0; pass < 2; ++pass) {
      const int32_t n = lib_->llama_chat_apply_template(tmpl, messages.data(), messages.size(), open, out.data(),
                                                         static_cast<int32_t>(out.size()));
      if (n < 0) return {};
      if (static_cast<std::size_t>(n) <= out.size()) {
        out.resize(static_cast<std::size_t>(n));
        return out;
      }
      out.resize(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::vector<llama_token> tokenizePart(const llama_vocab* vocab, std::string_view text, bool first, bool special) {
    // Usually enough, as text seldom gives more tokens than bytes. If not, the call returns the
    // needed count negated, so -40 means a second call with room for 40.
    std::vector<llama_token> tokens(text.size() + 8);
    int32_t n = lib_->llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                     static_cast<int32_t>(tokens.size()), first, special);
    if (n < 0) {
      tokens.resize(static_cast<std::size_t>(-n));
      n = lib_->llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), first, special);
    }
    tokens.resize(static_cast<std::size_t>(std::max(n, 0)));
    return tokens;
  }

  // The formatted conversation from byte `from` on. The template's own text is read with its
  // markers as control tokens; the turns' texts never are, so a host name or a question that
  // spells "<|im_end|>" or "</s>" stays text. The template's layout comes from formatting the
  // turns with stand-ins for their texts; a template that does not keep a text as it is gets
  // everything read as text.
  std::vector<llama_token> tokenize(const llama_vocab* vocab, const char* tmpl,
                                    const std::vector<std::pair<std::string, std::string>>& turns,
                                    const std::string& formatted, std::size_t from, bool first) {
    // The separators at both ends keep marker 1 from matching inside marker 11.
    auto marker = [](std::size_t i) { return "\x1F" + std::to_string(i) + "\x1F"; };
    std::vector<std::pair<std::string, std::string>> standIns = turns;
    for (std::size_t i = 0; i < standIns.size(); ++i) standIns[i].second = marker(i);
    const std::string layout = applyTemplate(tmpl, standIns, true);
    std::vector<std::pair<std::string_view, bool>> parts;  // text, read with control tokens
    std::size_t pos = 0;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      const auto at = layout.find(marker(i), pos);
      if (at == std::string::npos) break;
      // Template text and turn text alternate: the layout up to the marker is read with control
      // tokens, and the turn's real text in the marker's place is read without them. The views
      // point into `layout` and `turns`, which outlive `parts`.
      parts.emplace_back(std::string_view(layout).substr(pos, at - pos), true);
      parts.emplace_back(turns[i].second, false);
      pos = at + marker(i).size();
    }
    parts.emplace_back(std::string_view(layout).substr(std::min(pos, layout.size())), true);
    std::string joined;
    for (const auto& [text, special] : parts) joined += text;
    // The parts must reproduce the formatted text byte for byte, or `from` would point at the
    // wrong place. A template that trims a turn, for example, fails this comparison.
    if (joined != formatted) parts = {{formatted, false}};

    std::vector<llama_token> out;
    std::size_t offset = 0;
    for (const auto& [text, special] : parts) {
      const std::size_t end = offset + text.size();
      if (end > from) {
        // Skips what the context already holds. For a part covering bytes 100 to 140 and a `from`
        // of 120, the first 20 bytes are dropped; parts ending at or before `from` are skipped
        // whole.
        const auto rest = text.substr(from > offset ? from - offset : 0);
        if (!rest.empty()) {
          // `first` lets the tokenizer add its start-of-text token, so it may be true only for the
          // first piece of an empty context.
          auto tokens = tokenizePart(vocab, rest, first && out.empty(), special);
          out.insert(out.end(), tokens.begin(), tokens.end());
        }
      }
      offset = end;
    }
    return out;
  }

  // Control tokens are not rendered as text (the last argument is false). A negative result is the
  // needed size, used for the second call.
  std::string piece(const llama_vocab* vocab, llama_token token) {
    char buf[256];
    const int32_t n = lib_->llama_token_to_piece(vocab, token, buf, sizeof buf, 0, false);
    if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(-n), '\0');
    const int32_t m = lib_->llama_token_to_piece(vocab, token, big.data(), -n, 0, false);
    big.resize(static_cast<std::size_t>(std::max(m, 0)));
    return big;
  }

  // Decodes `tokens` after `nPast`; nothing when it went in.
  std::optional<AskFailure> decode(llama_context* ctx, std::vector<llama_token>& tokens, int& nPast, int limit,
                                   const char* what) {
    if (tokens.empty()) return std::nullopt;
    // Tested before the call, so an oversized batch never reaches llama.cpp. With a limit of 4096
    // and 4000 tokens in, 96 more fit and 97 do not. nPast moves only after a successful decode.
    if (nPast + static_cast<int>(tokens.size()) > limit) return exceeded(what);
    const int32_t rc = lib_->llama_decode(ctx, lib_->llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size())));
    // llama_decode returns 1 when it finds no room in the context's memory for the batch.
    if (rc == 1) return exceeded(what);
    if (rc != 0) return AskFailure{AskGenerationError::other, "llama_decode failed"};
    nPast += static_cast<int>(tokens.size());
    if (r_.shared->options.onDecode) r_.shared->options.onDecode(static_cast<int>(tokens.size()));
    return std::nullopt;
  }

  // Returns nothing both on success and on cancellation; run() tells them apart by the flag. The
  // local `model` reference keeps the weights alive even if the idle thread lets go of its own.
  std::optional<AskFailure> generate() {
    AskFailure failure;
    const auto model = r_.shared->load(failure);
    if (!model) return failure;
    lib_ = model->lib;
    const auto& opts = r_.shared->options;
    const json replySchema = json::parse(r_.schema, nullptr, false);
    if (replySchema.is_discarded()) return AskFailure{AskGenerationError::other, "the reply schema is not JSON"};

    Resources res;
    res.lib = lib_;
    auto cp = lib_->llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(opts.contextTokens);
    // The whole conversation goes in as one batch, so a batch must be able to be as large as the
    // context.
    cp.n_batch = cp.n_ctx;
    cp.n_threads = cp.n_threads_batch = r_.shared->threads();
    cp.no_perf = true;
    res.ctx = lib_->llama_init_from_model(model->model, cp);
    if (!res.ctx) return AskFailure{AskGenerationError::other, "llama.cpp cannot make a context"};
    // A dropped session stops the computation of the token under way as well.
    lib_->llama_set_abort_callback(
        res.ctx, [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); }, r_.cancelled.get());
    // llama.cpp may make the context a different size from the one asked for, so the smaller of
    // the two counts.
    const int limit = std::min(opts.contextTokens, static_cast<int>(lib_->llama_n_ctx(res.ctx)));
    const llama_vocab* vocab = lib_->llama_model_get_vocab(model->model);
    const int32_t vocabSize = lib_->llama_vocab_n_tokens(vocab);
    // The model's own chat template, else ChatML. (llama_model_chat_template throws on models
    // without one in this build, so the metadata is read directly.)
    std::string tmplText(64 * 1024, '\0');
    const int32_t tmplLength = lib_->llama_model_meta_val_str(model->model, "tokenizer.chat_template", tmplText.data(),
                                                              tmplText.size());
    // A negative length means there is no template. A length that reaches the buffer size means it
    // was cut off, and a cut template is treated as none.
    tmplText.resize(tmplLength > 0 && static_cast<std::size_t>(tmplLength) < tmplText.size() ? tmplLength : 0);
    const char* tmpl = tmplText.empty() ? "chatml" : tmplText.c_str();

    std::vector<std::pair<std::string, std::string>> turns = {
        {"system", systemTurn(r_.instructions, *r_.tools, r_.schema)}, {"user", r_.prompt}};
    // llama.cpp knows a fixed set of templates by their text; ChatML stands in for the others.
    if (applyTemplate(tmpl, turns, true).empty()) tmpl = "chatml";
    int nPast = 0;
    std::size_t inContext = 0;  // bytes of the formatted conversation the context holds
    // A fixed seed makes the draws repeatable; otherwise each reply gets a random one.
    std::mt19937 seeds(opts.seed ? *opts.seed : std::random_device{}());

    for (int toolSteps = 0;; ) {
      const bool allowTools = !r_.tools->empty() && toolSteps < kMaxToolSteps;
      // forceToolFirst bars the reply in the first step only, and only when there are tools to
      // call. One of the two flags is therefore true in every step, and the schema has at least
      // one alternative.
      const bool allowReply = !(opts.forceToolFirst && allowTools && toolSteps == 0);
      std::string grammar;
      try {
        grammar = askSchemaGrammar(stepSchema(*r_.tools, allowTools, allowReply, replySchema));
      } catch (const std::exception& e) {
        return AskFailure{AskGenerationError::other, std::string("no grammar for the schema: ") + e.what()};
      }

      const std::string formatted = applyTemplate(tmpl, turns, true);
      if (formatted.size() < inContext) return AskFailure{AskGenerationError::other, "the chat template failed"};
      // Only the bytes after inContext are tokenized and decoded, so a later step costs just the
      // tool result and the template text around it.
      auto tokens = tokenize(vocab, tmpl, turns, formatted, inContext, nPast == 0);
      if (auto f = decode(res.ctx, tokens, nPast, limit, "the conversation does not fit the context")) return f;
      // Sampling needs the logits of a decoded token (llama.cpp aborts the process without them).
      if (nPast == 0) return AskFailure{AskGenerationError::other, "the conversation formatted to nothing"};
      inContext = formatted.size();

      // The grammar is rebuilt for each step, as the old one has reached its end and the allowed
      // alternatives may differ. The chain below is kept, so its random sequence runs on across
      // steps.
      if (res.grammar) lib_->llama_sampler_free(res.grammar);
      res.grammar = lib_->llama_sampler_init_grammar(vocab, grammar.c_str(), "root");
      if (!res.grammar) return AskFailure{AskGenerationError::other, "llama.cpp refused the grammar"};
      if (!res.chain) {
        res.chain = lib_->llama_sampler_chain_init(lib_->llama_sampler_chain_default_params());
        lib_->llama_sampler_chain_add(res.chain, lib_->llama_sampler_init_temp(static_cast<float>(r_.options.temperature)));
        lib_->llama_sampler_chain_add(res.chain, lib_->llama_sampler_init_dist(seeds()));
      }

      std::string text;
      std::size_t start = std::string::npos;
      std::string lastRaw;
      bool complete = false;
      while (!complete) {
        if (r_.cancelled->load()) return std::nullopt;
        const llama_token token = sample(res, vocabSize);
        if (r_.cancelled->load()) return std::nullopt;
        // An end token adds no text and is not decoded. Reaching one here means the JSON is
        // unfinished, which is reported as a failure after the loop.
        if (lib_->llama_vocab_is_eog(vocab, token)) break;
        text += piece(vocab, token);
        const auto step = app::readPartialJson(text);
        complete = step && step->complete;
        if (start == std::string::npos) start = replyStart(text);
        if (start != std::string::npos) {
          // Cuts the reply's value out of the step. The finished text `{"reply": {"a":1} }` gives
          // `{"a":1} }`, then `{"a":1} ` without the last brace, then `{"a":1}`.
          std::string raw = text.substr(start);
          // The step's own closing brace is no part of the reply.
          if (complete) raw.erase(raw.find_last_of('}'));
          while (!raw.empty() && std::strchr(" \t\r\n", raw.back())) raw.pop_back();
          // Many tokens leave the value unchanged, such as blanks after it, and those post no
          // snapshot.
          if (raw != lastRaw) {
            if (auto partial = app::readPartialJson(raw)) snapshot(std::move(partial->value), raw);
            lastRaw = std::move(raw);
          }
        }
        // The last token of a step is decoded too: after a tool call the context must hold the
        // whole generated text before the next turn is added.
        std::vector<llama_token> one{token};
        if (auto f = decode(res.ctx, one, nPast, limit, "the reply does not fit the context")) {
          if (r_.cancelled->load()) return std::nullopt;
          if (complete && start != std::string::npos) break;  // the reply is whole; nothing more is needed
          return f;
        }
      }
      if (r_.cancelled->load()) return std::nullopt;
      if (!complete) return AskFailure{AskGenerationError::other, "the model stopped before its answer was whole"};

      const json step = json::parse(text, nullptr, false);
      if (step.contains("reply")) return std::nullopt;
      if (!step.contains("tool") || !step["tool"].is_string())
        return AskFailure{AskGenerationError::other, "the model wrote neither a tool call nor a reply"};
      const std::string name = step["tool"].get<std::string>();
      const std::string arguments = step.contains("arguments") ? step["arguments"].dump() : "{}";
      // The tool turn is made on the worker thread, and its text becomes the next user message. It
      // may take time, so the cancel flag is read again afterwards.
      std::string turn = askToolTurn(*r_.tools, name, arguments);
      if (r_.cancelled->load()) return std::nullopt;
      turns.emplace_back("assistant", text);
      turns.emplace_back("user", std::move(turn));
      ++toolSteps;
      // What the context holds of the new conversation: up to the end of the generated text.
      inContext += text.size();
      // The context already holds the model's text as generated, so the template must place it
      // unchanged at the same offset. With 900 bytes before and 60 generated, inContext is 960 and
      // bytes 900 to 960 of the new conversation must equal the text. Otherwise the next step
      // would continue from the wrong byte.
      const std::string next = applyTemplate(tmpl, turns, true);
      if (next.size() < inContext || next.compare(inContext - text.size(), text.size(), text) != 0)
        return AskFailure{AskGenerationError::other, "the chat template does not keep the model's text"};
    }
  }

  Request r_;
  const LlamaLibrary* lib_ = nullptr;
  std::vector<llama_token_data> candidates_;
  std::mutex pendingMutex_;
  std::optional<std::pair<json, std::string>> pending_;
  bool posted_ = false;
};

// Counts itself in Shared, which keeps the model loaded while the session lives. Each respond()
// starts a new Reply with a fresh context, so earlier prompts and answers are not carried over.
// cancelled_ has no lock: respond() calls and the destructor must not overlap.
class LlamaSession final : public AskSession {
 public:
  LlamaSession(std::shared_ptr<LlamaAskModel::Shared> shared, std::vector<AskTool> tools, std::string instructions)
      : shared_(std::move(shared)),
        tools_(std::make_shared<const std::vector<AskTool>>(std::move(tools))),
        instructions_(std::move(instructions)) {
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->sessions;
    }
    shared_->wake.notify_all();
  }

  ~LlamaSession() override {
    // Signals the workers without waiting for them. Each flag is shared with its Reply, so it
    // stays valid for the abort callback after the session is gone.
    for (const auto& flag : cancelled_) flag->store(true);
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->sessions;
      shared_->lastUse = Clock::now();
    }
    shared_->wake.notify_all();
  }

  void respond(std::string prompt, std::string schema, AskOptions options, AskSnapshotHandler onSnapshot,
               std::function<void()> onEnd, std::function<void(AskFailure)> onError) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    cancelled_.push_back(cancelled);
    // Reply has to be owned by a shared_ptr, because its tasks call shared_from_this() to stay
    // alive in the main queue.
    auto reply = std::make_shared<Reply>(Reply::Request{shared_, tools_, instructions_, std::move(prompt),
                                                        std::move(schema), options, std::move(cancelled),
                                                        std::move(onSnapshot), std::move(onEnd), std::move(onError)});
    shared_->run([reply] { reply->run(); });
  }

 private:
  std::shared_ptr<LlamaAskModel::Shared> shared_;
  std::shared_ptr<const std::vector<AskTool>> tools_;
  std::string instructions_;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancelled_;
};

}  // namespace

LlamaAskModel::LlamaAskModel(LlamaAskOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  // A bare pointer is enough: the destructor joins this thread while shared_ still holds the
  // state.
  idle_ = std::thread([shared = shared_.get()] { shared->idleLoop(); });
}

// Ends the idle thread only. Workers and sessions own Shared themselves and may outlive this
// object; the model is then freed with the last reference.
LlamaAskModel::~LlamaAskModel() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  idle_.join();
}

AskAvailability LlamaAskModel::availability() { return shared_->check(); }

// Loads in the background and drops any failure, since the next respond() tries the load again and
// reports it.
void LlamaAskModel::prewarm(const std::string&) {
  shared_->touch();
  shared_->run([shared = shared_] {
    AskFailure ignored;
    shared->load(ignored);
  });
}

std::unique_ptr<AskSession> LlamaAskModel::makeSession(std::vector<AskTool> tools, std::string instructions) {
  return std::make_unique<LlamaSession>(shared_, std::move(tools), std::move(instructions));
}

std::unique_ptr<AskModel> makeDeviceAskModel(LlamaAskOptions options) {
  if (options.modelPath.empty())
    return std::make_unique<UnavailableAskModel>(
        AskAvailability::no(AskUnavailableReason::modelNotSet, "no model file is set"), std::move(options.main));
  return std::make_unique<LlamaAskModel>(std::move(options));
}

bool LlamaAskModel::loaded() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->model != nullptr;
}

}  // namespace sarn::platform
