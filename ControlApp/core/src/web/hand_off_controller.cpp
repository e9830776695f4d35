#include <sarnvpn/web/hand_off_controller.hpp>

#include <runtime/log.hpp>

#include <mutex>

namespace sarn::app {
namespace {
constexpr const char* kLog = "sarnvpn::weblink";
}

// What a request in flight reaches back through; emptied when the controller goes.
struct HandOffController::Shared {
  std::mutex lock;
  MainQueue* main = nullptr;
  HandOffController* owner = nullptr;  // read and cleared on the main thread only
};

HandOffController::HandOffController(Dependencies deps) : deps_(std::move(deps)), shared_(std::make_shared<Shared>()) {
  shared_->main = deps_.main;
  shared_->owner = this;
}

HandOffController::~HandOffController() {
  std::lock_guard guard(shared_->lock);
  shared_->main = nullptr;
  shared_->owner = nullptr;
}

void HandOffController::handOff() {
  const auto site = deps_.router ? deps_.router->siteHost() : std::nullopt;
  if (!site || busy_) return;
  busy_ = true;
  changed_.notify();
  deps_.worker([shared = shared_, cashier = deps_.cashier, clientID = deps_.clientID, site = *site] {
    const std::string cid = clientID ? clientID() : std::string();
    const CashierApi::Reply reply =
        cashier ? cashier->perform(cashier->postRequest(kPath, nlohmann::json{{"cid", cid}})) : CashierApi::Reply{};
    std::lock_guard guard(shared->lock);
    if (!shared->main) return;
    shared->main->post([shared, reply, site] {
      if (shared->owner) shared->owner->finishHandOff(reply.status, reply.object, site);
    });
  });
}

void HandOffController::finishHandOff(long status, const nlohmann::json& reply, const std::string& siteHost) {
  busy_ = false;
  changed_.notify();
  const std::string fallback = "https://" + siteHost + "/login";
  if (status >= 200 && status <= 299 && reply.is_object()) {
    const auto url = reply.find("url");
    if (url != reply.end() && url->is_string() && deps_.router && deps_.router->isAllowed(url->get<std::string>())) {
      if (deps_.opener) deps_.opener->open(url->get<std::string>());
      return;
    }
  }
  SARN_LOG_INFO(kLog, "[weblink] hand-off unavailable ({}); opening the sign-in page", status);
  if (platform::isAbsoluteHttpURL(fallback) && deps_.opener) deps_.opener->open(fallback);
}

}  // namespace sarn::app
