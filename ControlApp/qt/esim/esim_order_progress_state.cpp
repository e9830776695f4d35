/*
 * Shows a paid order's progress to QML by wrapping an order progress model. ready() builds the
 * model from the checkout's paid order and plan, and from then on each model change is passed on
 * as changed(), which tells QML to read the properties again. Until there is a model the getters
 * return neutral values and start, stop and mailSupport do nothing.
 */
#include "esim/esim_order_progress_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"
#include "esim/esim_checkout_state.hpp"

namespace sarn::app {
ESimOrderProgressState::ESimOrderProgressState(QObject* parent) : ESimStateBase(parent) {}
ESimOrderProgressState::~ESimOrderProgressState() = default;

void ESimOrderProgressState::ready() {
  // The cast gives null for an unset checkout or an object of another type. That, or a checkout
  // with no paid order, leaves model_ null, so screen() stays at "progress" and steps() stays
  // empty.
  auto* checkout = qobject_cast<ESimCheckoutState*>(checkout_);
  if (!checkout || !checkout->model() || !checkout->model()->paidOrder()) return;
  auto& brand = context_->brand();
  // The address in the brand's info string wins. If it is absent or empty the brand's support
  // email is used, and if that is absent too the model gets an empty address.
  std::string support = brand.infoString("SarnESIMSupportAddress").value_or("");
  if (support.empty()) support = brand.supportEmail().value_or("");
  model_ = std::make_unique<esim::ESimOrderProgressModel>(esim::ESimOrderProgressModel::Parts{
      .store = context_->esimStore(),
      .orderId = *checkout->model()->paidOrder(),
      .plan = checkout->model()->plan(),
      .supportAddress = std::move(support),
  });
  // The callback uses this, so the subscription is a member. It is declared after model_ and so is
  // destroyed before it.
  sub_ = model_->changed().connect([this] { Q_EMIT changed(); });
  Q_EMIT changed();
}

QString ESimOrderProgressState::screen() const {
  if (!model_) return QStringLiteral("progress");
  switch (model_->screen()) {
    case esim::ESimOrderProgressModel::Screen::install: return QStringLiteral("install");
    case esim::ESimOrderProgressModel::Screen::failure: return QStringLiteral("failure");
    case esim::ESimOrderProgressModel::Screen::progress: break;
  }
  return QStringLiteral("progress");
}

QString ESimOrderProgressState::title() const { return model_ ? q(model_->title()) : text("Order"); }
QString ESimOrderProgressState::headline() const { return model_ ? q(model_->headline()) : QString(); }

QVariantList ESimOrderProgressState::steps() const {
  QVariantList out;
  if (!model_) return out;
  const char* titles[] = {"Payment", "Setting up your eSIM", "Ready to install"};
  for (int i = 0; i < 3; ++i) {
    // The index ties the model's steps to the titles above: 0 is the payment, 1 the setup, 2 the
    // install. Reordering the titles would put a state beside the wrong step. Of the two strings
    // built from it, status is a fixed key for QML to test and stays untranslated, while value is
    // the label to show.
    const auto s = model_->step(i);
    const char* status = s == esim::ESimOrderProgressModel::Step::done         ? "done"
                         : s == esim::ESimOrderProgressModel::Step::inProgress ? "inProgress"
                                                                               : "waiting";
    const char* value = s == esim::ESimOrderProgressModel::Step::done         ? "Done"
                        : s == esim::ESimOrderProgressModel::Step::inProgress ? "In progress"
                                                                              : "Waiting";
    out << QVariantMap{{"title", text(titles[i])}, {"status", status}, {"value", text(value)}};
  }
  return out;
}

QString ESimOrderProgressState::lastError() const { return model_ ? q(model_->lastError().value_or("")) : QString(); }
QString ESimOrderProgressState::orderLine() const { return model_ ? text("Order ") + q(model_->orderId()) : QString(); }
QString ESimOrderProgressState::failureTitle() const { return model_ ? q(model_->failureTitle()) : QString(); }
QString ESimOrderProgressState::failureDetail() const { return model_ ? q(model_->failureDetail().value_or("")) : QString(); }
QString ESimOrderProgressState::supportNote() const { return model_ ? q(model_->supportNote()) : QString(); }

QVariantMap ESimOrderProgressState::sim() const {
  const auto* sim = model_ ? model_->installSim() : nullptr;
  if (!sim) return {};
  return {{"iccid", q(sim->iccid)}, {"lpa", q(sim->lpa)}, {"smdp", q(sim->smdp)}, {"code", q(sim->matchingID)}, {"apn", q(sim->apn)}};
}

void ESimOrderProgressState::start() {
  if (model_) model_->start();
}
void ESimOrderProgressState::stop() {
  if (model_) model_->stop();
}
void ESimOrderProgressState::mailSupport() {
  if (!model_) return;
  // An empty URL means there is no mail to open. canMailSupport() makes the same test, so QML can
  // hide the action beforehand.
  if (const auto url = model_->supportMailURL(); !url.empty()) context_->urlOpener().open(url);
}

}  // namespace sarn::app
