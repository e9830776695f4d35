// The project's own programs where they are installed. A process running one of them, from a file
// only root can change, carries that program's identifier (the app's bundle identifier followed
// by the program's suffix); nothing a process chooses for itself (its name, arguments or scope)
// makes it one of ours.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::flows {

class OwnPrograms {
 public:
  struct Program {
    std::string_view name;    // file name of the installed program
    std::string_view suffix;  // appended to the app's bundle identifier
  };
  // Every program the project installs.
  static const std::vector<Program>& table();

  // No program is known: every identifier under the own prefix is unverified.
  OwnPrograms() = default;
  // The programs of the table in each of `directories` (absolute paths).
  static OwnPrograms installedIn(const std::vector<std::filesystem::path>& directories);

  // The suffix of the program installed at `path`; none for any other path.
  std::optional<std::string_view> suffixOf(std::string_view path) const;
  bool empty() const { return paths_.empty(); }

 private:
  std::map<std::string, std::string_view, std::less<>> paths_;
};

}  // namespace sarn::flows
