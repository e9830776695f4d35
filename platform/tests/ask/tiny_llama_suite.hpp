// A test suite over the tiny llama model, made once per suite in a temporary folder through
// llama.cpp's own API. Without llama.cpp its tests are skipped, except on CI, where they fail.
#pragma once

#include <platform/testing/temp_dir.hpp>
#include <platform/testing/tiny_llama_model.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace sarn::platform::testing {

class TinyLlamaSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = testLlamaLibrary(why_);
    if (!lib_) return;
    dir_ = new TempDir("sarn-llama");
    modelPath_ = (dir_->path() / "tiny.gguf").string();
    made_ = makeTinyLlamaModel(*lib_, modelPath_, why_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (lib_) {
      ASSERT_TRUE(made_) << why_;
      return;
    }
    // CI installs llama.cpp (scripts/setup); elsewhere its absence only skips these tests.
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "llama.cpp is missing: " << why_;
    GTEST_SKIP() << "llama.cpp is not installed (scripts/setup puts it in the build's dependency folder): " << why_;
  }

  static inline const LlamaLibrary* lib_ = nullptr;
  static inline std::string why_;
  static inline bool made_ = false;
  static inline TempDir* dir_ = nullptr;
  static inline std::string modelPath_;  // the tiny model in `dir_`
};

}  // namespace sarn::platform::testing
