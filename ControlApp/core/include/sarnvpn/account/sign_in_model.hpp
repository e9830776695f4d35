// SignInModel: the sign-in sheet's state and actions. The e-mail stage asks the account service to
// mail a code; the code stage takes six digits, verifies them as soon as all six are there, and
// offers a new code once a 30-second cool-down has run out. Main thread only; the exchanges run on
// the worker. The model is shared: an exchange in flight keeps it, so a verification that ends
// after the sheet closed still records the account.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/main_hop.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/signal.hpp>
#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/web/cashier_api.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sarn::app {

class SignInModel : public std::enable_shared_from_this<SignInModel> {
 public:
  enum class Stage { email, code };
  enum class Field { none, email, code };
  static constexpr std::chrono::seconds kCoolDown{30};

  struct Dependencies {
    std::shared_ptr<const CashierApi> cashier;
    std::function<std::string()> clientID;  // may block: called on the worker
    AccountStore* store = nullptr;           // must outlive every exchange
    BlockingQueue worker;
    MainQueue* main = nullptr;               // timers and the clock
    MainHop::Post post;                      // back to the main queue, for as long as the app runs
    std::shared_ptr<const kit::Localizer> texts;
    std::string displayName;
    std::string siteHost;                    // for the e-mail stage's hint; empty: none
    std::function<void()> onSignedIn;
    std::function<void()> dismiss;
  };

  static std::shared_ptr<SignInModel> make(Dependencies deps);
  ~SignInModel();
  SignInModel(const SignInModel&) = delete;
  SignInModel& operator=(const SignInModel&) = delete;
  // The sheet is gone: no more callbacks into it and no more ticks.
  void detach();

  // The address as sent: trimmed of white space at both ends, lower-cased.
  static std::string normalizedEmail(std::string_view typed);
  static bool isEmailValid(std::string_view typed);
  // The characters of `typed` that are numbers in the Unicode sense, the first six of them.
  static std::string codeDigits(std::string_view typed);

  Stage stage() const { return stage_; }
  const std::string& email() const { return email_; }
  const std::string& code() const { return code_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& notice() const { return notice_; }
  Field focus() const { return focus_; }
  // Grows with each request for focus, so the view moves focus even onto the field that has it.
  int focusRequests() const { return focusRequests_; }
  bool isEmailValid() const { return isEmailValid(email_); }
  // Whole seconds until a new code may be asked for; 0 when it may.
  int resendWait() const;

  // The texts the sheet shows in its current state.
  std::string title() const;
  std::string subtitle() const;  // the e-mail stage's hint, or the code stage's line without the address
  std::string sentEmail() const { return sentEmail_; }
  std::string resendText() const;  // "Resend code in 0:27"

  void appeared();
  void setEmail(std::string typed);
  // Every change of the code field's text.
  void codeChanged(std::string typed);
  void sendCode();
  void resendCode();
  void verifyCode();
  void useDifferentEmail();

  Signal& changed() { return changed_; }

 private:
  explicit SignInModel(Dependencies deps);
  std::string text(std::string_view english) const;
  void requestFocus(Field field);
  void request(bool resend);
  void codeSent(bool resend, const CashierApi::Reply& reply);
  void verified(const CashierApi::Reply& reply, const std::string& email);
  // Keeps the once-a-second tick running while the cool-down shows.
  void scheduleTick();

  Dependencies deps_;
  Stage stage_ = Stage::email;
  std::string email_;
  std::string code_;
  bool busy_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> notice_;
  std::optional<MainQueue::Clock::time_point> sentAt_;
  MainQueue::Clock::time_point now_;
  std::string sentEmail_;  // the address the code stage is for
  Field focus_ = Field::none;
  int focusRequests_ = 0;
  MainQueue::TimerId tick_ = 0;
  bool attached_ = true;
  Signal changed_;
};

}  // namespace sarn::app
