/*
 * Reads a property list from disk and answers lookups of its string values by key. load turns a
 * file into an object that holds the root dictionary, or gives null with a reason; text then
 * searches that dictionary, and defaultPath names a file to load.
 */
#include <platform/linux/bundle_info.hpp>

#include <runtime/fd_io.hpp>
#include <runtime/unique_fd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace sarn::platform::linux_impl {

std::unique_ptr<PlistBundleInfo> PlistBundleInfo::load(const std::filesystem::path& file, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<PlistBundleInfo> {
    if (error) *error = file.string() + ": " + why;
    return nullptr;
  };
  const sarn::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::system_category().message(errno));
  plist::Limits limits;
  struct stat st {};
  // Checks the open descriptor and not the path, so that type and size belong to the very file
  // that is read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limits.maxInputBytes)
    return fail("not a regular file of a sensible size");
  plist::Bytes bytes(static_cast<std::size_t>(st.st_size));
  int readError = 0;
  // Shrinks the buffer to what was read, so that a file cut short since fstat leaves no zero bytes
  // at the end for the parser.
  bytes.resize(sarn::rt::readFull(fd.get(), bytes.data(), bytes.size(), readError));
  plist::ParseResult parsed = plist::parse(bytes, limits);
  if (!parsed.value) return fail(parsed.error);
  auto* root = parsed.value->get<plist::Dictionary>();
  if (!root) return fail("root is not a dictionary");
  return std::make_unique<PlistBundleInfo>(std::move(*root));
}

std::filesystem::path PlistBundleInfo::defaultPath() {
  // A variable set to nothing counts as unset.
  if (const char* env = std::getenv(kInfoPlistEnv); env && *env) return env;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "Info.plist";
  return exe.parent_path() / "Info.plist";
}

std::optional<std::string> PlistBundleInfo::text(std::string_view key) const {
  const auto it = root_.find(key);
  if (it == root_.end()) return std::nullopt;
  // A value of another type looks the same to the caller as a missing key.
  if (const auto* s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

}  // namespace sarn::platform::linux_impl
