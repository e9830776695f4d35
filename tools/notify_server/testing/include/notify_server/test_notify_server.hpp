// The test notification server (tools/notify_server) as a test starts it: on the test's session
// bus, with the capabilities the test names, its calls read back from its record file.
#pragma once

#include <platform/testing/child_process.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sarn::testing {

class TestNotifyServer {
 public:
  // Starts the server and waits until it owns the name; throws when it does not.
  TestNotifyServer(std::filesystem::path record, const std::string& capabilities = "body")
      : record_(std::move(record)),
        process_({SARN_NOTIFY_SERVER, "--record", record_.string(), "--capabilities", capabilities}) {
    const auto ready = process_.waitForLine("ready ");
    if (!ready) throw std::runtime_error("notify_server did not start: " + process_.errorOutput());
    uniqueName_ = ready->substr(6);
  }

  const std::string& uniqueName() const { return uniqueName_; }
  platform::testing::ChildProcess& process() { return process_; }

  // Runs one command of the server (see its source); true once it answered "ok".
  bool command(const std::string& line) {
    if (!process_.writeLine(line)) return false;
    const auto answer = process_.waitForLine("ok ");
    return answer && *answer == "ok " + line;
  }

  // Every call recorded so far, optionally only those of one method.
  std::vector<nlohmann::json> calls(const std::string& method = {}) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // a line still being written
      if (method.empty() || j.value("call", "") == method) out.push_back(std::move(j));
    }
    return out;
  }

  // Waits until `n` calls of `method` were recorded; gives them, or none when `limit` passed.
  std::optional<std::vector<nlohmann::json>> waitForCalls(const std::string& method, std::size_t n,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto found = calls(method);
      if (found.size() >= n) return found;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::filesystem::path record_;
  platform::testing::ChildProcess process_;
  std::string uniqueName_;
};

}  // namespace sarn::testing
