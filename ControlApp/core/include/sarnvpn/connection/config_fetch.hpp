// ConfigFetch: once per launch, downloads the sealed remote configuration, has the tunnel core's
// opener verify and open it, checks that it is usable and stores the plain text under "config"
// (with "configVersion" and "configPublishedAt") in the shared settings store. A failed fetch
// leaves the stored configuration as it was.
#pragma once

#include <sarnvpn/settings/settings_store.hpp>

#include <platform/http_session.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sarn::app {

// Opens a sealed configuration: the opened JSON text, a text beginning "err:", or "".
class ConfigOpener {
 public:
  virtual ~ConfigOpener() = default;
  virtual std::string unsealConfig(std::string_view sealed, std::string_view certSHA256Hex) const = 0;
};

class ConfigFetch : public std::enable_shared_from_this<ConfigFetch> {
 public:
  static constexpr std::string_view kPath = "/api/v2/config";

  struct Settings {
    std::string base;        // the account service's base URL; paths are appended directly
    std::string apiKey;      // "X-Api-Key"
    std::string appKey;      // "X-App-Key"
    std::string certSHA256;  // the opener's pinned digest
    platform::HttpLimits limits = defaultLimits();
  };
  // The request's 10-second timeout as a connect limit and an idle limit; 8 MiB bodies.
  static platform::HttpLimits defaultLimits();

  // updated: a new configuration was stored; notFound: the service answered 404.
  using Completion = std::function<void(bool updated, bool notFound)>;

  // Shared ownership: a refresh in flight keeps the fetch alive.
  static std::shared_ptr<ConfigFetch> create(Settings settings, StoreProvider store,
                                             std::shared_ptr<const platform::HttpClient> http,
                                             std::shared_ptr<const ConfigOpener> opener, BlockingQueue queue);

  // Queues the legacy clean-up and the fetch on the blocking queue; the completion runs there.
  void refresh(Completion completion = {});
  // Sends the request for `path` and hands the outcome to handleResponse. Blocks.
  void get(std::string_view path, const Completion& completion);
  // Decides on a reply and stores an accepted configuration.
  void handleResponse(const platform::HttpResult& result, const Completion& completion);
  // Whether an opened configuration is usable: an object with "version" and a non-empty
  // "transport" → "sarnsocket" → "entries" array.
  static bool isValidConfig(std::string_view text);

 private:
  ConfigFetch(Settings settings, StoreProvider store, std::shared_ptr<const platform::HttpClient> http,
              std::shared_ptr<const ConfigOpener> opener, BlockingQueue queue);
  void legacyCleanup();

  Settings settings_;
  StoreProvider store_;
  std::shared_ptr<const platform::HttpClient> http_;
  std::shared_ptr<const ConfigOpener> opener_;
  BlockingQueue queue_;
};

}  // namespace sarn::app
