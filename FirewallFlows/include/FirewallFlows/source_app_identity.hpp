// The identity of the app that opened a flow, shared by the filter and the proxy: the identifier
// of one of the project's own programs, a Flatpak app id, "unverified:" and an identifier under
// the own prefix that cannot be proven ours, "path:" and the executable, or "unknown".
#pragma once

#include <FirewallFlows/own_programs.hpp>
#include <platform/process_inspector.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sarn::flows {

inline constexpr std::string_view kUnknownApp = "unknown";
inline constexpr std::string_view kUnverifiedPrefix = "unverified:";
// Followed by the executable's path as utf8::escape_bytes writes it ("%" and bytes that are not
// UTF-8 as "%XX"); utf8::unescape_bytes gives the path back.
inline constexpr std::string_view kPathPrefix = "path:";

// True when `identifier` is `ownPrefix` or lies under it ("<ownPrefix>." and more).
bool isOwnIdentifier(std::string_view identifier, std::string_view ownPrefix);

class SourceAppIdentity {
 public:
  // The cache is emptied before an insertion when it holds more than this many entries.
  static constexpr std::size_t kCacheLimit = 2000;
  static constexpr std::size_t kFlatpakInfoLimit = 64 * 1024;

  SourceAppIdentity(std::shared_ptr<platform::ProcessInspector> inspector, OwnPrograms own);

  // The token of the process that sent a flow's packet; none when its socket or process is gone.
  std::optional<platform::ProcessToken> auditToken(const platform::FlowTuple& flow);
  // The same from a socket already found.
  std::optional<platform::ProcessToken> auditToken(const platform::SocketOwner& owner);
  // A flow's token when it and its identity are at hand without waiting: the socket, a process
  // that opened flows lately holding it under a recent number, an identity in the cache. None
  // otherwise; `owner` then keeps the socket when it was found, for auditToken.
  std::optional<platform::ProcessToken> warmToken(const platform::FlowTuple& flow, std::optional<platform::SocketOwner>& owner);
  // The process id in a token of at least 32 bytes; 0 otherwise.
  static std::int32_t pid(std::span<const std::byte> token) { return platform::ProcessToken::pidOf(token); }

  // The identity text of the process a token names. "unknown" (never cached) for a short token or
  // a process that is gone.
  std::string identity(std::span<const std::byte> token, std::string_view ownPrefix);

  std::size_t cacheSize() const;

 private:
  using Key = std::array<std::byte, platform::ProcessToken::kSize>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  std::string compute(const platform::ProcessToken& token, std::string_view ownPrefix);

  std::shared_ptr<platform::ProcessInspector> inspector_;
  const OwnPrograms own_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::string, KeyHash> cache_;
};

}  // namespace sarn::flows
