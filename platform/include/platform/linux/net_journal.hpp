// The write-ahead record of the changes a tunnel run makes to the machine's networking: each entry
// reaches the disk before its change is made, so a run that dies leaves enough to undo it.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace sarn::platform::linux_impl {

class NetJournal {
 public:
  explicit NetJournal(std::filesystem::path file) : file_(std::move(file)) {}

  // Appends one entry and syncs it; the error text is empty on success.
  std::string record(const nlohmann::json& entry);
  // The entries in the order they were recorded. A torn last line (a crash while writing) and any
  // line that is not a JSON object are left out.
  std::vector<nlohmann::json> entries() const;
  // Forgets every entry.
  void clear();
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace sarn::platform::linux_impl
