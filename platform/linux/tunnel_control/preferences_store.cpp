#include <platform/tunnel_control/preferences_store.hpp>

#include "socket_file.hpp"

#include <runtime/log.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sarn::platform {

using nlohmann::json;
namespace tc = tunnel_control;

namespace {

constexpr std::string_view kLog = "platform::tunnel_control";

ControlFailure failed(std::string message) { return ControlFailure{std::string(tc::kFailed), std::move(message)}; }

std::string errnoText(int err) { return std::system_category().message(err); }

}  // namespace

namespace tunnel_control {

std::string newIdentifier() {
  unsigned char b[16] = {};
  std::size_t have = 0;
  while (have < sizeof b) {
    const ssize_t n = ::getrandom(b + have, sizeof b - have, 0);
    if (n > 0) have += static_cast<std::size_t>(n);
    else if (errno != EINTR) throw std::system_error(errno, std::system_category(), "getrandom");
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

ControlResult<TunnelConfiguration> applySave(std::vector<TunnelConfiguration>& saved, TunnelConfiguration configuration) {
  if (!configuration.identifier.empty()) {
    for (auto& c : saved) {
      if (c.identifier == configuration.identifier) {
        c = std::move(configuration);
        return c;
      }
    }
  }
  if (saved.size() >= kMaxConfigurations)
    return failed("at most " + std::to_string(kMaxConfigurations) + " configurations can be saved");
  configuration.identifier = newIdentifier();
  saved.push_back(std::move(configuration));
  return saved.back();
}

ControlResult<TunnelConfiguration> startableConfiguration(const std::vector<TunnelConfiguration>& saved,
                                                          std::string_view identifier,
                                                          std::string_view tunnelBundleIdentifier) {
  for (const auto& c : saved) {
    if (c.identifier != identifier) continue;
    if (c.providerBundleIdentifier != tunnelBundleIdentifier)
      return ControlFailure{std::string(kNotThisTunnel), "the configuration belongs to another provider"};
    if (!c.enabled) return ControlFailure{std::string(kDisabled), "the configuration is disabled"};
    return c;
  }
  return ControlFailure{std::string(kNoConfiguration), "no configuration has this identifier"};
}

}  // namespace tunnel_control

struct TunnelPreferencesStore::Loaded {
  std::vector<TunnelConfiguration> configurations;
  std::string error;  // set when the file exists but could not be read
};

TunnelPreferencesStore::TunnelPreferencesStore(std::filesystem::path directory)
    : directory_(std::move(directory)), path_(directory_ / kFileName) {}

TunnelPreferencesStore::Loaded TunnelPreferencesStore::read() const {
  Loaded out;
  linux_impl::OwnedFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT) out.error = "cannot open " + path_.string() + ": " + errnoText(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error = "cannot inspect " + path_.string() + ": " + errnoText(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
    SARN_LOG_WARN(kLog, "{} is not a regular file of at most {} bytes; reading no configurations", path_.string(),
                  kMaxFileBytes);
    return out;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = "cannot read " + path_.string() + ": " + errnoText(errno);
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) {
      SARN_LOG_WARN(kLog, "{} grew past {} bytes; reading no configurations", path_.string(), kMaxFileBytes);
      return out;
    }
  }
  const auto doc = tc::parseDocument(text);
  const json* list = nullptr;
  if (doc && doc->is_object()) {
    if (auto it = doc->find("configurations"); it != doc->end() && it->is_array()) list = &*it;
  }
  if (!list) {
    SARN_LOG_WARN(kLog, "{} holds no list of configurations; reading none", path_.string());
    return out;
  }
  for (const auto& entry : *list) {
    auto c = tc::configurationFromJson(entry);
    if (!c) {
      SARN_LOG_WARN(kLog, "leaving out a saved configuration: {}", c.failure().message);
      continue;
    }
    if (out.configurations.size() == tc::kMaxConfigurations) {
      SARN_LOG_WARN(kLog, "{} holds more than {} configurations; the rest are left out", path_.string(),
                    tc::kMaxConfigurations);
      break;
    }
    out.configurations.push_back(std::move(c.value()));
  }
  return out;
}

std::vector<TunnelConfiguration> TunnelPreferencesStore::load() const {
  std::lock_guard lock(mutex_);
  auto loaded = read();
  if (!loaded.error.empty()) SARN_LOG_WARN(kLog, "{}", loaded.error);
  return std::move(loaded.configurations);
}

ControlResult<TunnelConfiguration> TunnelPreferencesStore::startable(std::string_view identifier,
                                                                     std::string_view tunnelBundleIdentifier) const {
  return tc::startableConfiguration(load(), identifier, tunnelBundleIdentifier);
}

ControlResult<TunnelConfiguration> TunnelPreferencesStore::save(TunnelConfiguration configuration) {
  std::lock_guard lock(mutex_);
  auto loaded = read();
  if (!loaded.error.empty()) {
    SARN_LOG_ERROR(kLog, "not saving over a file that cannot be read: {}", loaded.error);
    return failed("the saved configurations cannot be read");
  }
  auto stored = tc::applySave(loaded.configurations, std::move(configuration));
  if (!stored) return stored;

  json doc{{"configurations", json::array()}};
  for (const auto& c : loaded.configurations) doc["configurations"].push_back(tc::toJson(c));
  const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";

  // Written beside the file and renamed over it, so a reader never sees half a list.
  linux_impl::OwnedFd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return failed("cannot open " + directory_.string() + ": " + errnoText(errno));
  struct stat dirStat {};
  if (::fstat(dir.get(), &dirStat) != 0) return failed("cannot inspect " + directory_.string() + ": " + errnoText(errno));
  const std::string temp = std::string(".") + kFileName + "." + tc::newIdentifier();
  linux_impl::OwnedFd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd) return failed("cannot create a file in " + directory_.string() + ": " + errnoText(errno));
  auto abandon = [&](std::string why) {
    (void)::unlinkat(dir.get(), temp.c_str(), 0);
    SARN_LOG_ERROR(kLog, "{}", why);
    return failed(std::move(why));
  };
  if (::fchmod(fd.get(), 0660) != 0) return abandon("cannot set the mode of " + path_.string() + ": " + errnoText(errno));
  if (::fchown(fd.get(), static_cast<uid_t>(-1), dirStat.st_gid) != 0 && ::geteuid() == 0)
    return abandon("cannot give " + path_.string() + " the directory's group: " + errnoText(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write " + path_.string() + ": " + errnoText(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) return abandon("cannot flush " + path_.string() + ": " + errnoText(errno));
  if (::renameat(dir.get(), temp.c_str(), dir.get(), kFileName) != 0)
    return abandon("cannot replace " + path_.string() + ": " + errnoText(errno));
  return stored;
}

}  // namespace sarn::platform
