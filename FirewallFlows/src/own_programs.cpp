/*
 * Maps the absolute paths of a fixed set of programs to identifier suffixes, so that a process
 * image can be recognised by exact path.
 */
#include <FirewallFlows/own_programs.hpp>

namespace sarn::flows {

const std::vector<OwnPrograms::Program>& OwnPrograms::table() {
  static const std::vector<Program> programs{
      {"sarnvpn", ""},
      {"sarnvpn-ctl", ".ctl"},
      {"sarn-notify-relay", ".notify-relay"},
      {"sarn-tunneld", ".tunnel"},
      {"sarn-filterd", ".filter"},
      {"sarn-proxyd", ".proxy"},
  };
  return programs;
}

OwnPrograms OwnPrograms::installedIn(const std::vector<std::filesystem::path>& directories) {
  OwnPrograms own;
  for (const auto& dir : directories) {
    // Relative directories are skipped. The others are normalised as text only: /usr/./bin becomes
    // /usr/bin, but symbolic links are not resolved.
    if (!dir.is_absolute()) continue;
    for (const auto& p : table()) own.paths_.emplace((dir.lexically_normal() / p.name).string(), p.suffix);
  }
  return own;
}

std::optional<std::string_view> OwnPrograms::suffixOf(std::string_view path) const {
  const auto it = paths_.find(path);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

}  // namespace sarn::flows
