/*
 * Finds the process behind a flow and names the application it belongs to. A flow leads to a
 * socket owner, then to a pid, then to a process token; the token's bytes lead to an identity,
 * which is an own identifier, a Flatpak app id or the escaped image path. Known identities are
 * cached by token bytes, and warmToken consults the same cache to tell whether a flow's app has
 * already been named. The mutex guards the cache and is not held during inspector calls, so a slow
 * search does not block other threads' lookups.
 */
#include <FirewallFlows/source_app_identity.hpp>

#include <FirewallFlows/flatpak_info.hpp>
#include <runtime/utf8_escape.hpp>

#include <cstring>
#include <string_view>

namespace sarn::flows {

bool isOwnIdentifier(std::string_view identifier, std::string_view ownPrefix) {
  if (identifier == ownPrefix) return true;
  // The dot keeps neighbours apart: with the prefix org.example, org.example.ctl matches and
  // org.examples does not.
  return identifier.size() > ownPrefix.size() && identifier.starts_with(ownPrefix) && identifier[ownPrefix.size()] == '.';
}

std::size_t SourceAppIdentity::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

SourceAppIdentity::SourceAppIdentity(std::shared_ptr<platform::ProcessInspector> inspector, OwnPrograms own)
    : inspector_(std::move(inspector)), own_(std::move(own)) {}

std::optional<platform::ProcessToken> SourceAppIdentity::auditToken(const platform::FlowTuple& flow) {
  const auto owner = inspector_->findSocket(flow);
  if (!owner) return std::nullopt;
  return auditToken(*owner);
}

std::optional<platform::ProcessToken> SourceAppIdentity::auditToken(const platform::SocketOwner& owner) {
  const auto pid = inspector_->processOfSocket(owner.inode, owner.uid);
  if (!pid) return std::nullopt;
  return inspector_->token(*pid);
}

std::optional<platform::ProcessToken> SourceAppIdentity::warmToken(const platform::FlowTuple& flow,
                                                                    std::optional<platform::SocketOwner>& owner) {
  // The owner is handed back even when no warm token is found, so the caller can go on from it
  // without a second socket lookup.
  owner = inspector_->findSocket(flow);
  if (!owner) return std::nullopt;
  const auto pid = inspector_->recentProcessOfSocket(owner->inode, owner->uid);
  if (!pid) return std::nullopt;
  auto token = inspector_->token(*pid);
  if (!token) return std::nullopt;
  Key key;
  std::memcpy(key.data(), token->bytes().data(), key.size());
  std::lock_guard lock(mutex_);
  if (!cache_.contains(key)) return std::nullopt;
  return token;
}

std::string SourceAppIdentity::identity(std::span<const std::byte> token, std::string_view ownPrefix) {
  const auto parsed = platform::ProcessToken::fromBytes(token);
  if (!parsed) return std::string(kUnknownApp);
  Key key;
  // This copies key.size() bytes without a check, so it must follow the successful fromBytes.
  std::memcpy(key.data(), token.data(), key.size());
  {
    std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  std::string result = compute(*parsed, ownPrefix);
  // An unknown result is not cached, so a later call tries again.
  if (result != kUnknownApp) {
    std::lock_guard lock(mutex_);
    // The cache is emptied as a whole, and can hold one entry more than kCacheLimit.
    if (cache_.size() > kCacheLimit) cache_.clear();
    cache_.emplace(key, result);
  }
  return result;
}

std::string SourceAppIdentity::compute(const platform::ProcessToken& token, std::string_view ownPrefix) {
  const auto image = inspector_->image(token);
  if (!image) return std::string(kUnknownApp);
  std::optional<std::string> identifier;
  bool verified = false;
  if (const auto suffix = own_.suffixOf(image->path)) {
    identifier = std::string(ownPrefix) + std::string(*suffix);
    verified = inspector_->isRootProtected(image->path, *image);
  } else if (const auto info = inspector_->flatpakInfo(token, kFlatpakInfoLimit)) {
    // Any process may build itself a root holding such a file: its id is never one of ours.
    identifier = flatpakAppId(*info);
  }
  if (identifier) {
    // A Flatpak id that falls under the own prefix is never verified, so it gets the marker, as
    // does an own path whose file is not root-protected.
    if (isOwnIdentifier(*identifier, ownPrefix) && !verified) return std::string(kUnverifiedPrefix) + *identifier;
    return *identifier;
  }
  if (image->path.empty()) return std::string(kUnknownApp);
  // A path is bytes; the identity is a text in every firewall file, so bytes that are not UTF-8
  // are escaped (losslessly, "%XX") rather than left to make every file that names it unwritable.
  return std::string(kPathPrefix) + utf8::escape_bytes(image->path);
}

std::size_t SourceAppIdentity::cacheSize() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

}  // namespace sarn::flows
