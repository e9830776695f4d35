/*
 * Gives QML what it needs to guide the installation of one eSIM. ready() takes the eSIM from an
 * order's progress or from the store's list, copies it into a model and forwards that model's
 * changes as changed(). The getters turn the model's texts into QML values, and the actions call
 * the model once it exists.
 */
#include "esim/esim_install_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"
#include "esim/esim_order_progress_state.hpp"

#include <sarnvpn/esim/esim_store.hpp>

#include <nlohmann/json.hpp>

namespace sarn::app {
ESimInstallState::ESimInstallState(QObject* parent) : ESimStateBase(parent) {}
ESimInstallState::~ESimInstallState() = default;

void ESimInstallState::ready() {
  std::optional<esim::ESim> sim;
  // An order's progress comes first. If the object is missing, of another type, or has no eSIM to
  // install yet, the iccid is tried next.
  if (auto* progress = qobject_cast<ESimOrderProgressState*>(progress_); progress && progress->model())
    if (const auto* found = progress->model()->installSim()) sim = *found;
  if (!sim && !iccid_.isEmpty())
    for (const auto& s : context_->esimStore().sims())
      if (q(s.iccid) == iccid_) sim = s;
  // With neither source the guide stays without a model and isReady() stays false.
  if (!sim) return;
  // The local copy is moved into the model, so the guide does not depend on the progress object or
  // the store's list keeping that record. A missing setup host is passed as an empty string.
  model_ = std::make_unique<esim::ESimInstallModel>(esim::ESimInstallModel::Parts{
      .sim = std::move(*sim),
      .isNumber = isNumber_,
      .setupHost = context_->brand().infoString("SarnESIMSetupHost").value_or(""),
      .locale = context_->esimStore().texts().locale,
      .opener = context_->urlOpener(),
      .track = eventSender(),
  });
  sub_ = model_->changed().connect([this] { Q_EMIT changed(); });
  Q_EMIT changed();
}

// The key "code" holds the matching ID, which goes with the "smdp" value when the details are
// entered by hand.
QVariantMap ESimInstallState::sim() const {
  if (!model_) return {};
  const auto& s = model_->sim();
  return {{"flag", q(s.flag)}, {"destination", q(s.destination)}, {"line", q(s.line)}, {"lpa", q(s.lpa)},
          {"smdp", q(s.smdp)}, {"code", q(s.matchingID)},          {"apn", q(s.apn)}};
}

QString ESimInstallState::installFooter() const { return model_ ? q(model_->installFooter()) : QString(); }
QString ESimInstallState::manualHeader() const { return model_ ? q(model_->manualHeader()) : QString(); }
QString ESimInstallState::qrCaption() const { return model_ ? q(model_->qrCaption()) : QString(); }
QString ESimInstallState::number() const { return model_ ? q(model_->number().value_or("")) : QString(); }
QString ESimInstallState::guide() const { return model_ ? q(model_->guide().value_or("")) : QString(); }

void ESimInstallState::appeared() {
  if (model_) model_->appeared();
}
void ESimInstallState::openInstallLink() {
  if (model_) model_->openInstallLink();
}
void ESimInstallState::openGuide() {
  if (model_) model_->openGuide();
}
void ESimInstallState::closeGuide() {
  if (model_) model_->closeGuide();
}

}  // namespace sarn::app
