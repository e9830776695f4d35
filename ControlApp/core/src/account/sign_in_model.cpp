/*
 * Drives email sign-in in two steps: asking for a code to be sent to an address, then checking the
 * code that is typed. Requests run on the worker, and their replies return through deps_.post to
 * codeSent or verified, which change the stage, the error or the account store. busy_ is held from
 * request to reply; sends, resends and the automatic check at six digits are dropped while it is
 * set. now_ is a stored clock reading that a one-second timer refreshes, so the resend countdown
 * moves together with a notification.
 */
#include <sarnvpn/account/sign_in_model.hpp>

#include <runtime/utf8.hpp>
#include <sarnsocket/text.hpp>

#include <unicode/uchar.h>

#include <cmath>

namespace sarn::app {

std::shared_ptr<SignInModel> SignInModel::make(Dependencies deps) {
  return std::shared_ptr<SignInModel>(new SignInModel(std::move(deps)));
}

SignInModel::SignInModel(Dependencies deps) : deps_(std::move(deps)) {
  if (!deps_.worker) deps_.worker = [](std::function<void()> job) { job(); };
  // The shared localizer is not owned here, so the deleter does nothing.
  if (!deps_.texts) deps_.texts = std::shared_ptr<const kit::Localizer>(&kit::Localizer::shared(), [](const kit::Localizer*) {});
  if (deps_.main) now_ = deps_.main->now();
}

SignInModel::~SignInModel() { detach(); }

// Replies in flight still arrive, as their jobs hold the model, and an accepted one still reaches
// the store; the cleared callbacks keep it from signalling the page. attached_ also stops
// scheduleTick from arming again.
void SignInModel::detach() {
  attached_ = false;
  deps_.onSignedIn = nullptr;
  deps_.dismiss = nullptr;
  if (tick_ && deps_.main) deps_.main->cancel(tick_);
  tick_ = 0;
}

std::string SignInModel::normalizedEmail(std::string_view typed) {
  return ss::text::unicode_lower(utf8::trim_space(typed));
}

bool SignInModel::isEmailValid(std::string_view typed) {
  const std::string email = normalizedEmail(typed);
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find(' ') != std::string::npos) return false;
  const std::string_view domain = std::string_view(email).substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.';
}

// Counts characters rather than bytes and stops at six: "12 34-567" gives "123456". Undecodable
// bytes are stepped over.
std::string SignInModel::codeDigits(std::string_view typed) {
  std::string out;
  int kept = 0;
  for (std::size_t i = 0; i < typed.size() && kept < 6;) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = utf8::decode(typed, i, cp, bad);
    if (n == 0) {
      i += bad ? bad : 1;
      continue;
    }
    if (u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      out.append(typed.substr(i, n));
      ++kept;
    }
    i += n;
  }
  return out;
}

int SignInModel::resendWait() const {
  if (!sentAt_) return 0;
  const double left = std::chrono::duration<double>(kCoolDown - (now_ - *sentAt_)).count();
  // Rounded up, so 29.2 seconds left read as 30 and the wait reaches 0 when no time is left.
  const double wait = std::ceil(left);
  return wait < 1 ? 0 : static_cast<int>(wait);
}

std::string SignInModel::text(std::string_view english) const { return deps_.texts->localized(english, english); }

std::string SignInModel::title() const {
  return stage_ == Stage::email ? text("Sign in with email") : text("Check your email");
}

std::string SignInModel::subtitle() const {
  if (stage_ == Stage::code) return text("Enter the 6-digit code we sent to ");
  if (!deps_.siteHost.empty()) {
    constexpr std::string_view hint = "Use the same email address as on %@.";
    return deps_.texts->localized(hint, hint, {deps_.siteHost});
  }
  return text("Use the same email address as on our website.");
}

std::string SignInModel::resendText() const {
  const int wait = resendWait();
  // The seconds are padded to two places: a wait of 65 reads "1:05".
  std::string seconds = std::to_string(wait % 60);
  if (seconds.size() < 2) seconds.insert(0, "0");
  return text("Resend code in ") + std::to_string(wait / 60) + ":" + seconds;
}

void SignInModel::requestFocus(Field field) {
  focus_ = field;
  ++focusRequests_;
}

void SignInModel::appeared() {
  requestFocus(stage_ == Stage::email ? Field::email : Field::code);
  changed_.notify();
}

void SignInModel::setEmail(std::string typed) {
  if (typed == email_) return;
  email_ = std::move(typed);
  error_.reset();
  changed_.notify();
}

void SignInModel::codeChanged(std::string typed) {
  // A field that writes the cleaned code back ends here instead of setting off another round of
  // notifications.
  if (typed == code_) return;
  code_ = codeDigits(typed);
  // An empty code keeps the error, so the message from a refused check stays until a new digit is
  // typed.
  if (!code_.empty()) {
    error_.reset();
    notice_.reset();
  }
  changed_.notify();
  if (code_.size() == 6 && !busy_) verifyCode();
}

void SignInModel::sendCode() {
  if (!isEmailValid() || busy_) return;
  request(false);
}

void SignInModel::resendCode() {
  if (busy_) return;
  notice_.reset();
  request(true);
}

void SignInModel::request(bool resend) {
  busy_ = true;
  error_.reset();
  // A resend goes to the address that was sent the first code, whatever the field holds now;
  // verifyCode uses the same address.
  const std::string email = resend ? sentEmail_ : normalizedEmail(email_);
  if (!resend) sentEmail_ = email;
  changed_.notify();
  deps_.worker([self = shared_from_this(), email, resend] {
    const std::string cid = self->deps_.clientID ? self->deps_.clientID() : std::string();
    const auto reply = self->deps_.cashier ? self->deps_.cashier->startEmailSignIn(email, cid) : CashierApi::Reply{};
    self->deps_.post([self, reply, resend] { self->codeSent(resend, reply); });
  });
}

void SignInModel::codeSent(bool resend, const CashierApi::Reply& reply) {
  busy_ = false;
  if (reply.status >= 200 && reply.status <= 299) {
    // Refreshed first, since the last tick may be long past; sentAt_ and now_ then agree, and the
    // countdown starts from the whole of kCoolDown.
    if (deps_.main) now_ = deps_.main->now();
    sentAt_ = now_;
    code_.clear();
    stage_ = Stage::code;
    if (resend) notice_ = text("New code sent.");
    requestFocus(Field::code);
    scheduleTick();
  } else {
    error_ = CashierApi::signInErrorMessage(reply.status, reply.object, *deps_.texts, deps_.displayName);
  }
  changed_.notify();
}

void SignInModel::verifyCode() {
  busy_ = true;
  error_.reset();
  changed_.notify();
  deps_.worker([self = shared_from_this(), email = sentEmail_, code = code_] {
    const std::string cid = self->deps_.clientID ? self->deps_.clientID() : std::string();
    const auto reply = self->deps_.cashier ? self->deps_.cashier->verifyEmailCode(email, code, cid) : CashierApi::Reply{};
    self->deps_.post([self, reply, email] { self->verified(reply, email); });
  });
}

void SignInModel::verified(const CashierApi::Reply& reply, const std::string& email) {
  busy_ = false;
  if (!CashierApi::verifyAccepted(reply)) {
    error_ = CashierApi::signInErrorMessage(reply.status, reply.object, *deps_.texts, deps_.displayName);
    code_.clear();
    // With no send time resendWait gives 0, so the countdown no longer holds back a new code.
    if (CashierApi::detail(reply.object) == "code expired or not requested") sentAt_.reset();
    changed_.notify();
    if (deps_.main)
      deps_.main->post([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->attached_) {
          self->requestFocus(Field::code);
          self->changed_.notify();
        }
      });
    return;
  }
  if (deps_.store) deps_.store->apply(reply.object, email);
  changed_.notify();
  if (deps_.onSignedIn) deps_.onSignedIn();
  if (deps_.dismiss) deps_.dismiss();
}

void SignInModel::useDifferentEmail() {
  stage_ = Stage::email;
  code_.clear();
  error_.reset();
  notice_.reset();
  sentAt_.reset();
  if (tick_ && deps_.main) deps_.main->cancel(tick_);
  tick_ = 0;
  requestFocus(Field::email);
  changed_.notify();
}

void SignInModel::scheduleTick() {
  if (tick_ && deps_.main) deps_.main->cancel(tick_);
  tick_ = 0;
  if (!deps_.main || !attached_ || resendWait() < 1) return;
  // A single shot, armed again from its own callback until the wait is 0. The weak pointer lets
  // the model go while a timer is pending, and tick_ is zeroed first so that scheduleTick does not
  // cancel a timer that has already fired.
  tick_ = deps_.main->postAfter(std::chrono::seconds(1), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->tick_ = 0;
    self->now_ = self->deps_.main->now();
    self->changed_.notify();
    self->scheduleTick();
  });
}

}  // namespace sarn::app
