// A fresh directory under the system's temporary directory, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sarn::platform::testing {

// Makes the directory on construction and deletes the tree on destruction. Copying is disabled
// because two owners would remove the same path.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "sarn") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    // mkdtemp writes the real name over the six X's, so it needs a writable buffer, and `pattern`
    // is the path only after this call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have removed its own access to the directory, which would keep remove_all from
    // emptying it. Errors go to `ec` because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace sarn::platform::testing
