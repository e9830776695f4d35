/*
 * Downloads the sealed configuration, opens and checks it, and stores it only when every step has
 * passed, so a failed refresh leaves the earlier "config" in place. refresh() puts the work on
 * queue_, where legacyCleanup() runs first, then get() performs the request and handleResponse()
 * judges the reply. The completion gets two flags, updated and notFound; the second is true only
 * for a 404.
 */
#include <sarnvpn/connection/config_fetch.hpp>

#include <SarnVPNKit/shared_defaults.hpp>
#include <runtime/log.hpp>
#include <runtime/utf8.hpp>
#include <sarnsocket/text.hpp>

#include <nlohmann/json.hpp>

namespace sarn::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfigLog = "sarnvpn::config";

}  // namespace

platform::HttpLimits ConfigFetch::defaultLimits() {
  platform::HttpLimits l;
  l.connect = 10s;
  l.idle = 10s;
  // There is no limit on the whole transfer: a slow download may go on as long as it is never idle
  // for 10 seconds. The body is capped at 8 << 20, or 8388608 bytes.
  l.total.reset();
  l.maxBodyBytes = std::size_t{8} << 20;
  return l;
}

std::shared_ptr<ConfigFetch> ConfigFetch::create(Settings settings, StoreProvider store,
                                                 std::shared_ptr<const platform::HttpClient> http,
                                                 std::shared_ptr<const ConfigOpener> opener, BlockingQueue queue) {
  // refresh() calls shared_from_this(), which works only on an object already owned by a
  // shared_ptr.
  return std::shared_ptr<ConfigFetch>(
      new ConfigFetch(std::move(settings), std::move(store), std::move(http), std::move(opener), std::move(queue)));
}

ConfigFetch::ConfigFetch(Settings settings, StoreProvider store, std::shared_ptr<const platform::HttpClient> http,
                         std::shared_ptr<const ConfigOpener> opener, BlockingQueue queue)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      http_(std::move(http)),
      opener_(std::move(opener)),
      queue_(std::move(queue)) {}

void ConfigFetch::refresh(Completion completion) {
  // The job holds a shared_ptr to this object, so the caller may let go of its own before the work
  // is done.
  queue_([self = shared_from_this(), completion = std::move(completion)] {
    self->legacyCleanup();
    // Capturing completion by reference is sound only because get() calls back before it returns.
    // Making the request asynchronous would need a copy here.
    self->get(kPath, [&completion](bool updated, bool notFound) {
      if (notFound) SARN_LOG_INFO(kConfigLog, "[Config] no v2 config on the server");
      if (completion) completion(updated, notFound);
    });
  });
}

void ConfigFetch::legacyCleanup() {
  const auto store = store_ ? store_() : nullptr;
  if (!store || !store->objectForKey("config_no_v2")) return;
  SARN_LOG_INFO(kConfigLog, "[Config] clearing the v1 pin; v2 only from now on");
  store->removeObjectForKey("config_no_v2");
}

void ConfigFetch::get(std::string_view path, const Completion& completion) {
  const std::string url = settings_.base + std::string(path);
  // Checked before the request is built, so a malformed base address ends here and the key headers
  // are not sent.
  if (!platform::isAbsoluteHttpURL(url)) {
    SARN_LOG_WARN(kConfigLog, "[Config] the account service address is not an absolute http(s) URL; nothing was sent");
    completion(false, false);
    return;
  }
  platform::HttpRequest request;
  request.url = url;
  request.headers = {{"X-Api-Key", settings_.apiKey}, {"X-App-Key", settings_.appKey}};
  request.limits = settings_.limits;
  handleResponse(http_->perform(request), completion);
}

// Each return is preceded by one call to completion; keep it so when adding a branch, or a caller
// may wait for good.
void ConfigFetch::handleResponse(const platform::HttpResult& result, const Completion& completion) {
  if (!result.response) {
    completion(false, false);
    return;
  }
  const platform::HttpResponse& reply = *result.response;
  if (reply.status != 200) {
    completion(false, reply.status == 404);
    return;
  }
  if (!sarn::utf8::valid(reply.body)) {
    completion(false, false);
    return;
  }
  const std::string answer =
      opener_->unsealConfig(sarn::utf8::trim_space(reply.body), settings_.certSHA256);
  // unsealConfig() reports failure in its return value, as text that starts with "err:", so this
  // test must come before the answer is treated as a configuration.
  if (answer.starts_with("err:")) {
    SARN_LOG_WARN(kConfigLog, "[Config] did not verify ({}); keeping what we have", answer);
    completion(false, false);
    return;
  }
  if (!isValidConfig(answer)) {
    SARN_LOG_WARN(kConfigLog, "[Config] failed validation; keeping what we have");
    completion(false, false);
    return;
  }
  // The store is asked for only now and may be null, as may the provider itself.
  const auto store = store_ ? store_() : nullptr;
  if (!store) {
    // Reporting an update that was never stored would leave callers trusting a stale "config".
    SARN_LOG_WARN(kConfigLog, "[Config] verified ({} bytes) but the settings store is unavailable; nothing was stored",
                  answer.size());
    completion(false, false);
    return;
  }
  store->setObject(kit::Object(answer), "config");
  if (auto version = reply.header("X-Config-Version")) store->setObject(kit::Object(*version), "configVersion");
  if (auto published = reply.header("X-Config-Published")) {
    // Text that is not a number, or a value of zero or less, is skipped and the rest of the update
    // still counts.
    if (auto seconds = kit::conversions::parseDouble(*published); seconds && *seconds > 0)
      store->setDouble(*seconds, "configPublishedAt");
  }
  SARN_LOG_INFO(kConfigLog, "[Config] updated ({} bytes)", answer.size());
  completion(true, false);
}

// Checks only the outline: a "version" of any type and a non-empty array at
// transport.sarnsocket.entries; the entries themselves are not looked at. Parsing does not throw
// here: bad JSON gives a discarded value, which is not an object and so fails the first test.
bool ConfigFetch::isValidConfig(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("version")) return false;
  const auto transport = doc.find("transport");
  if (transport == doc.end() || !transport->is_object()) return false;
  const auto sarnsocket = transport->find("sarnsocket");
  if (sarnsocket == transport->end() || !sarnsocket->is_object()) return false;
  const auto entries = sarnsocket->find("entries");
  return entries != sarnsocket->end() && entries->is_array() && !entries->empty();
}

}  // namespace sarn::app
