// Arbitrary bytes as the settings file: every read and a write on top of it must behave.
#include <SarnVPNKit/shared_defaults.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::filesystem::path& workDir() {
  static const std::filesystem::path dir = [] {
    // Memory-backed when possible: every write flushes its file, which is slow on a disk.
    std::error_code ec;
    const auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                    : std::filesystem::temp_directory_path();
    std::string pattern = (base / "sarn-fuzz-defaults.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarn::kit;
  const auto file = workDir() / "fuzz.plist";
  const auto tmp = workDir() / "fuzz.plist.in";
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
  }
  std::filesystem::rename(tmp, file);
  auto store = SharedDefaults::create(workDir(), "fuzz");
  const auto all = store->dictionaryRepresentation();
  for (const auto& [key, value] : all) {
    (void)store->stringForKey(key);
    (void)store->integerForKey(key);
    (void)store->doubleForKey(key);
    (void)store->boolForKey(key);
    (void)store->URLForKey(key);
    (void)store->stringArrayForKey(key);
  }
  // A write keeps every key that was read and adds its own.
  store->setInteger(1, "fuzz.marker");
  auto again = SharedDefaults::create(workDir(), "fuzz");
  const auto after = again->dictionaryRepresentation();
  if (after.count("fuzz.marker") != 1) std::abort();
  for (const auto& [key, value] : all)
    if (key != "fuzz.marker" && after.count(key) != 1) std::abort();
  return 0;
}
