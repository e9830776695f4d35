/*
 * Keeps the signed-in account in memory, with its email in the defaults and its code in the
 * keychain, and tells observers of changes. Keychain work and account deletion go through a serial
 * queue on the worker, so reads, writes and removals take effect in the order they were asked for.
 * Results are posted back through hop_ before they touch account_, and a loaded code or status
 * reply is dropped when the account has changed meanwhile. Deletion leads from the server call to
 * the sign-out and then to a new client id.
 */
#include <sarnvpn/account/live_account_store.hpp>

#include <runtime/log.hpp>

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

namespace sarn::app {
namespace {

constexpr const char* kLog = "sarnvpn::account";

// A missing key, a value of another type and a reply that is not an object all read as absent, so
// callers need just one fallback.
std::optional<std::string> textField(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Jobs that run one at a time, in order, each on the worker.
struct LiveAccountStore::Serial {
  std::mutex lock;
  std::deque<std::function<void()>> jobs;
  // True from the push that starts a drain until that drain finds the queue empty. Both changes
  // are made under the lock, so a job pushed at that moment is either seen by the old drain or
  // starts a new one.
  bool running = false;
  BlockingQueue worker;

  static void push(const std::shared_ptr<Serial>& self, std::function<void()> job) {
    {
      std::lock_guard guard(self->lock);
      self->jobs.push_back(std::move(job));
      if (self->running) return;
      self->running = true;
    }
    // Called after the lock is released: the default worker runs the job on the spot, and drain
    // takes the same mutex.
    self->worker([self] { drain(self); });
  }
  static void drain(const std::shared_ptr<Serial>& self) {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard guard(self->lock);
        if (self->jobs.empty()) {
          self->running = false;
          return;
        }
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
      }
      // Run without the lock, so that a job may push another, which this loop then picks up.
      job();
    }
  }
};

std::string LiveAccountStore::emailKey(std::string_view brandID) { return "account." + std::string(brandID) + ".email"; }

std::string LiveAccountStore::codeAccount(std::string_view brandID) {
  return "com.sarnvpn.account." + std::string(brandID) + ".code";
}

LiveAccountStore::LiveAccountStore(Dependencies deps)
    : deps_(std::move(deps)),
      emailKey_(emailKey(deps_.brandID)),
      codeAccount_(codeAccount(deps_.brandID)),
      serial_(std::make_shared<Serial>()),
      hop_(deps_.main) {
  if (!deps_.worker) deps_.worker = [](std::function<void()> job) { job(); };
  serial_->worker = deps_.worker;
  const auto email = deps_.defaults ? deps_.defaults->stringForKey(emailKey_) : std::nullopt;
  if (!email || email->empty()) return;
  // The account is there at once with its email alone; the code follows when the queued keychain
  // read returns.
  account_ = Account{*email, std::nullopt};
  serial([this, post = hop_.poster(), keychain = deps_.keychain, name = codeAccount_, loaded = *account_] {
    auto code = keychain ? keychain->string(name) : std::nullopt;
    if (!code || code->empty()) return;
    post([this, loaded, code = std::move(*code)] {
      // Only onto the account it was read for: a sign-in or sign-out meanwhile wins.
      if (account_ != loaded) return;
      publish(Account{loaded.email, code});
    });
  });
}

LiveAccountStore::~LiveAccountStore() = default;

void LiveAccountStore::serial(std::function<void()> job) { Serial::push(serial_, std::move(job)); }

void LiveAccountStore::publish(std::optional<Account> account) {
  account_ = std::move(account);
  changed().notify();
}

void LiveAccountStore::save(const Account& account) {
  if (deps_.defaults) deps_.defaults->setObject(kit::Object(account.email), emailKey_);
  if (account.accountCode && !account.accountCode->empty()) {
    serial([keychain = deps_.keychain, name = codeAccount_, code = *account.accountCode] {
      if (!keychain) return;
      // An exception let out here would leave drain with running still true, and later pushes
      // would queue jobs that no drain picks up.
      try {
        keychain->set(code, name);
      } catch (const std::exception& e) {
        // Published all the same: the code lasts this run.
        SARN_LOG_WARN(kLog, "[account] the account code was not kept ({})", e.what());
      }
    });
  }
  publish(account);
}

void LiveAccountStore::apply(const nlohmann::json& verifyReply, const std::string& sentEmail) {
  save(Account{textField(verifyReply, "email").value_or(sentEmail), textField(verifyReply, "account_code")});
}

void LiveAccountStore::signOut() {
  if (deps_.defaults) deps_.defaults->removeObjectForKey(emailKey_);
  serial([keychain = deps_.keychain, name = codeAccount_] {
    if (keychain) keychain->remove(name);
  });
  publish(std::nullopt);
  SARN_LOG_INFO(kLog, "[account] signed out on this device");
}

void LiveAccountStore::deleteAccount(DeleteCompletion completion) {
  std::optional<std::string> code;
  if (account_ && account_->accountCode && !account_->accountCode->empty()) code = account_->accountCode;
  serial([this, post = hop_.poster(), keychain = deps_.keychain, name = codeAccount_, code = std::move(code),
          clientID = deps_.clientID, cashier = deps_.cashier, completion = std::move(completion)]() mutable {
    // Read on the queue, so a save or removal asked for earlier has already been carried out.
    if (!code && keychain) code = keychain->string(name);
    const std::string cid = clientID ? clientID->current() : std::string();
    const CashierApi::Reply reply = cashier ? cashier->deleteAccount(code, cid) : CashierApi::Reply{};
    post([this, reply, completion = std::move(completion)]() mutable {
      finishDelete(reply.status, reply.object, std::move(completion));
    });
  });
}

void LiveAccountStore::finishDelete(long status, const nlohmann::json& reply, DeleteCompletion completion) {
  // 404 is treated like success, so the local data also goes when the server has no such account.
  if (!((status >= 200 && status <= 299) || status == 404)) {
    SARN_LOG_INFO(kLog, "[account] delete refused ({})", status);
    if (completion)
      completion(CashierApi::signInErrorMessage(status, reply, deps_.texts ? *deps_.texts : kit::Localizer::shared(),
                                                deps_.displayName));
    return;
  }
  signOut();
  // Queued after the keychain removal from signOut, so completion follows both that and the id
  // reset. Observers are notified a second time because the notification from signOut came before
  // the new id.
  serial([this, post = hop_.poster(), clientID = deps_.clientID, settings = deps_.settings,
          completion = std::move(completion)]() mutable {
    if (clientID) {
      clientID->reset();
      // The store is asked for the new id only where it can keep it; else the next reader makes it.
      if (const auto store = settings ? settings() : nullptr) store->setObject(kit::Object(clientID->current()), "cid");
    }
    post([this, completion = std::move(completion)] {
      SARN_LOG_INFO(kLog, "[account] deleted; local cid reset");
      changed().notify();
      if (completion) completion(std::nullopt);
    });
  });
}

void LiveAccountStore::refreshStatus() {
  if (!account_) return;
  // Takes no place in the serial queue, as it does not touch the keychain. The account is copied
  // so that the reply can be compared with what is current when it arrives.
  deps_.worker([this, post = hop_.poster(), sent = *account_, clientID = deps_.clientID, cashier = deps_.cashier] {
    if (!cashier) return;
    const auto request = cashier->statusRequest(clientID ? clientID->current() : std::string());
    if (!request) return;
    const CashierApi::Reply reply = cashier->perform(request);
    const auto linked = reply.object.find("logged_in");
    // Acts on nothing but a 2xx reply with a boolean logged_in; a failed request leaves the
    // account signed in.
    if (reply.status < 200 || reply.status > 299 || linked == reply.object.end() || !linked->is_boolean()) return;
    post([this, sent, linked = linked->get<bool>(), email = textField(reply.object, "email")] {
      // A reply about an account that has changed since is stale.
      if (account_ != sent) return;
      if (!linked) {
        SARN_LOG_INFO(kLog, "[account] cashier no longer links this cid; forgetting");
        signOut();
      } else if (email && !email->empty() && *email != sent.email) {
        save(Account{*email, sent.accountCode});
      }
    });
  });
}

}  // namespace sarn::app
