// Secrets in a private file, for sessions without a Secret Service:
// `${XDG_DATA_HOME:-~/.local/share}/<keychain group>/keychain.json`, the folder 0700, the file 0600,
// values in base64. Writers replace the file (temporary file, fsync, rename) under an flock on
// "keychain.lock" in the folder. A file that is a link or not the user's is refused; a corrupt or
// oversized one reads as empty and is set aside as "keychain.json.corrupt-<unix time>" at the next
// write. Codes are errno values.
#pragma once

#include <platform/secret_store.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace sarn::platform::linux_impl {

class SecretFileStore final : public SecretStore {
 public:
  static constexpr const char* kFileName = "keychain.json";
  static constexpr const char* kLockName = "keychain.lock";
  static constexpr std::size_t kMaxFileBytes = 1u << 20;

  struct Options {
    std::filesystem::path directory;               // the folder holding the file
    std::chrono::milliseconds lockWait{2000};      // a writer that cannot lock by then does not write
    std::function<std::int64_t()> unixNow;         // names a set-aside corrupt file; default: the clock
  };
  explicit SecretFileStore(Options options);

  // `${XDG_DATA_HOME:-$HOME/.local/share}/<keychainGroup>`; none without an absolute base or when
  // the group is not a plain name.
  static std::optional<std::filesystem::path> defaultDirectory(std::string_view keychainGroup);

  bool reachable() override { return true; }
  SecretLookup lookup(std::string_view account) override;
  std::int32_t store(std::string_view account, std::string_view bytes) override;
  std::int32_t clear(std::string_view account) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::int32_t change(std::string_view account, const std::optional<std::string_view>& bytes);

  Options options_;
  std::filesystem::path file_;
};

namespace secret_file {
using Items = std::map<std::string, std::string, std::less<>>;
// The items of a file's text; none when it is not a keychain file of this format.
std::optional<Items> parse(std::string_view text);
std::string serialize(const Items& items);
}  // namespace secret_file

}  // namespace sarn::platform::linux_impl
