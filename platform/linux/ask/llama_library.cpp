#include "llama_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace sarn::platform {
namespace {

// llama.cpp and ggml log to stderr by default; only their errors are worth a line there, unless
// SARN_LLAMA_DEBUG is set.
void logErrors(ggml_log_level level, const char* text, void*) {
  static const bool all = std::getenv("SARN_LLAMA_DEBUG") != nullptr;
  if (level == GGML_LOG_LEVEL_ERROR || all) std::fputs(text, stderr);
}

struct Opened {
  std::unique_ptr<LlamaLibrary> library;
  std::string error;
};

Opened openIn(const std::filesystem::path& dir) {
  Opened out;
  // libllama names its ggml libraries by their versioned file names and finds them beside itself.
  void* handles[3] = {};
  const char* files[3] = {"libggml-base.so", "libggml.so", "libllama.so"};
  for (int i = 0; i < 3; ++i) {
    handles[i] = ::dlopen((dir / files[i]).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handles[i]) {
      const char* why = ::dlerror();
      out.error = why ? why : (dir / files[i]).string() + ": cannot be opened";
      return out;
    }
  }
  auto lib = std::make_unique<LlamaLibrary>();
  auto find = [&](const char* name) -> void* {
    for (void* h : handles)
      if (void* sym = ::dlsym(h, name)) return sym;
    return nullptr;
  };
#define SARN_LLAMA_RESOLVE(name)                                     \
  lib->name = reinterpret_cast<decltype(&::name)>(find(#name));      \
  if (!lib->name) {                                                  \
    out.error = "symbol " #name " is missing from " + dir.string(); \
    return out;                                                      \
  }
  SARN_LLAMA_FUNCTIONS(SARN_LLAMA_RESOLVE)
#undef SARN_LLAMA_RESOLVE
  lib->ggml_log_set(logErrors, nullptr);
  lib->llama_log_set(logErrors, nullptr);
  // The CPU backend comes as one library per instruction set; ggml picks the best this CPU runs.
  lib->ggml_backend_load_all_from_path(dir.c_str());
  lib->llama_backend_init();
  out.library = std::move(lib);
  return out;
}

}  // namespace

const LlamaLibrary* LlamaLibrary::open(const std::filesystem::path& dir, std::string& error) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, Opened> opened;
  std::lock_guard lock(mutex);
  auto it = opened.find(dir);
  if (it == opened.end()) it = opened.emplace(dir, openIn(dir)).first;
  error = it->second.error;
  return it->second.library.get();
}

}  // namespace sarn::platform
