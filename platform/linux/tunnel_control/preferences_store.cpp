/*
 * Keeps tunnel configurations as JSON in a shared directory and decides which of them may be
 * started. Reading parses the text into a list and drops entries that do not parse, so damage
 * costs entries instead of raising an error. Saving happens inside one update callback: the
 * current text is parsed, one configuration is replaced or appended, and the whole list is written
 * out again. No list is kept in memory between calls, so each load, lookup or save starts from the
 * file.
 */
#include <platform/tunnel_control/preferences_store.hpp>

#include <platform/shared_file.hpp>

#include <runtime/log.hpp>
#include <runtime/retry_eintr.hpp>

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace sarn::platform {

using nlohmann::json;
namespace tc = tunnel_control;

namespace {

constexpr std::string_view kPrefsLog = "platform::tunnel_control";

ControlFailure failed(std::string message) { return ControlFailure{std::string(tc::kFailed), std::move(message)}; }

// The configurations a file holds; junk reads as none, bad entries are left out.
std::vector<TunnelConfiguration> parseFile(const std::string& text, const std::filesystem::path& path) {
  std::vector<TunnelConfiguration> out;
  const auto doc = tc::parseDocument(text);
  // Points into `doc` and is valid only while that lives; null means the text did not parse, is no
  // object, or has no array under the key.
  const json* list = nullptr;
  if (doc && doc->is_object()) {
    if (auto it = doc->find("configurations"); it != doc->end() && it->is_array()) list = &*it;
  }
  if (!list) {
    SARN_LOG_WARN(kPrefsLog, "{} holds no list of configurations; reading none", path.string());
    return out;
  }
  for (const auto& entry : *list) {
    auto c = tc::configurationFromJson(entry);
    if (!c) {
      SARN_LOG_WARN(kPrefsLog, "leaving out a saved configuration: {}", c.failure().message);
      continue;
    }
    // Checked after parsing, so entries left out above do not count towards the limit.
    if (out.size() == tc::kMaxConfigurations) {
      SARN_LOG_WARN(kPrefsLog, "{} holds more than {} configurations; the rest are left out", path.string(),
                    tc::kMaxConfigurations);
      break;
    }
    out.push_back(std::move(c.value()));
  }
  return out;
}

std::string fileText(const std::vector<TunnelConfiguration>& configurations) {
  json doc{{"configurations", json::array()}};
  for (const auto& c : configurations) doc["configurations"].push_back(tc::toJson(c));
  // With `replace`, bytes that are not valid UTF-8 are written as U+FFFD; the default handler
  // would throw.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

namespace tunnel_control {

// Builds a random UUID of 36 characters in upper case. Throws when no random bytes can be had,
// unlike the functions here that return a failure.
std::string newIdentifier() {
  unsigned char b[16] = {};
  if (const int error = sarn::rt::fillRandom(b, sizeof b))
    throw std::system_error(error, std::system_category(), "getrandom");
  // Only the marked bits are forced: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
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

// Replaces the entry with the same identifier in place, or appends. An identifier that is not in
// the list is not kept: the entry counts as new and gets a fresh one, which the caller learns from
// the returned copy.
ControlResult<TunnelConfiguration> applySave(std::vector<TunnelConfiguration>& saved, TunnelConfiguration configuration) {
  if (!configuration.identifier.empty()) {
    for (auto& c : saved) {
      if (c.identifier == configuration.identifier) {
        c = std::move(configuration);
        return c;
      }
    }
  }
  // Only additions get this far, so a full list can still have its entries replaced.
  if (saved.size() >= kMaxConfigurations)
    return failed("at most " + std::to_string(kMaxConfigurations) + " configurations can be saved");
  configuration.identifier = newIdentifier();
  saved.push_back(std::move(configuration));
  return saved.back();
}

// The provider is checked before the enabled flag, so a disabled configuration of another provider
// reports kNotThisTunnel, not kDisabled.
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

TunnelPreferencesStore::TunnelPreferencesStore(std::filesystem::path directory)
    : directory_(std::move(directory)), path_(directory_ / kFileName) {}

std::vector<TunnelConfiguration> TunnelPreferencesStore::load() const {
  auto files = SharedFiles::open(directory_);
  if (!files) {
    SARN_LOG_WARN(kPrefsLog, "reading no configurations: {}", files.error);
    return {};
  }
  const auto read = files.value->read(kFileName, kMaxFileBytes);
  switch (read.status) {
    case FileRead::Status::missing:
      return {};
    case FileRead::Status::failed:
      SARN_LOG_WARN(kPrefsLog, "reading no configurations: {}", read.error);
      return {};
    case FileRead::Status::ok:
      break;
  }
  return parseFile(read.bytes, path_);
}

// Because load() answers a failed read with an empty list, an unreadable file shows up here as
// kNoConfiguration.
ControlResult<TunnelConfiguration> TunnelPreferencesStore::startable(std::string_view identifier,
                                                                     std::string_view tunnelBundleIdentifier) const {
  return tc::startableConfiguration(load(), identifier, tunnelBundleIdentifier);
}

ControlResult<TunnelConfiguration> TunnelPreferencesStore::save(TunnelConfiguration configuration) {
  auto files = SharedFiles::open(directory_);
  if (!files) {
    SARN_LOG_ERROR(kPrefsLog, "cannot save a configuration: {}", files.error);
    return failed("the shared directory is not usable");
  }
  // Carries the outcome out of the callback, which itself can only return new text or nothing.
  ControlResult<TunnelConfiguration> stored = failed("the saved configurations were not changed");
  auto written = files.value->update(kFileName, kMaxFileBytes, [&](const FileRead& now) -> std::optional<std::string> {
    // A failed read must not pass for an empty list: the save would then replace every stored
    // configuration with this one.
    if (now.status == FileRead::Status::failed) {
      SARN_LOG_ERROR(kPrefsLog, "not saving over a file that cannot be read: {}", now.error);
      stored = failed("the saved configurations cannot be read");
      return std::nullopt;
    }
    auto list = now.status == FileRead::Status::ok ? parseFile(now.bytes, path_) : std::vector<TunnelConfiguration>{};
    stored = tc::applySave(list, std::move(configuration));
    if (!stored) return std::nullopt;
    return fileText(list);
  });
  if (!written) {
    SARN_LOG_ERROR(kPrefsLog, "cannot save a configuration: {}", written.error);
    return failed("the saved configurations cannot be written");
  }
  return stored;
}

}  // namespace sarn::platform
