/*
 * Puts one checkout model within reach of QML: its state goes out as strings, maps and lists, and
 * the sheet's taps go back to it as calls. The model exists only once ready() has found a plan;
 * before that the getters return neutral values and the actions do nothing. Each change the model
 * announces is passed on as changed(), which makes QML read the bound properties again. The
 * getters work their results out from the model on each read, so no copy of its state is held here
 * that could go stale.
 */
#include "esim/esim_checkout_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"
#include "esim/esim_detail_state.hpp"

#include <sarnvpn/esim/wire_texts.hpp>

#include <nlohmann/json.hpp>

namespace sarn::app {
namespace {
QColor colour(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// rail added to the enum but not here. The empty string covers a value outside the listed cases.
const char* symbolOf(esim::ESimPayRail rail) {
  switch (rail) {
    case esim::ESimPayRail::card: return "creditcard.fill";
    case esim::ESimPayRail::crypto: return "bitcoinsign.circle.fill";
    case esim::ESimPayRail::apple: return "applelogo";
  }
  return "";
}
}  // namespace

ESimCheckoutState::ESimCheckoutState(QObject* parent) : ESimStateBase(parent) {}
ESimCheckoutState::~ESimCheckoutState() = default;

// Finds the plan, then builds the model around it. The inputs are read once, here, so a later
// change to destId, planSlug or topupOf does not reach a model already built.
void ESimCheckoutState::ready() {
  auto& store = context_->esimStore();
  std::string dest = destId_.toStdString(), slug = planSlug_.toStdString();
  std::optional<esim::Plan> plan;
  // qobject_cast gives null for a null pointer as well as for an object of another type, and both
  // fall through to the lookup by destId and planSlug. The plan is copied, so it outlives the
  // page's own choice. The page's eSIM also decides the destination and the iccid, over whatever
  // was set on this object.
  if (auto* page = qobject_cast<ESimDetailState*>(topupOf_); page && page->model() && page->model()->checkout()) {
    plan = *page->model()->checkout();
    dest = page->model()->sim().destinationId;
    iccid_ = q(page->model()->sim().iccid);
  }
  const auto destination = store.cachedDestination(dest);
  // Runs only when no page supplied a plan. The loop does not stop at a hit, so if two plans
  // shared a slug the last one would be taken.
  if (!plan && destination && destination->plans)
    for (const auto& p : *destination->plans)
      if (p.slug == slug) plan = p;
  // Leaving here keeps model_ null, so isReady() stays false and changed() is not emitted.
  if (!plan) return;  // nothing to sell: the sheet says nothing but Cancel
  auto& brand = context_->brand();
  // The destination may be empty for a top-up, since the plan then came from the page and not from
  // the store's copy. An empty iccid becomes nullopt, which stands for a new eSIM. The deviceID
  // callback keeps what clientIDShared() returned and asks for the current id at each call, so the
  // id is not fixed at this moment.
  model_ = std::make_unique<esim::ESimCheckoutModel>(esim::ESimCheckoutModel::Parts{
      .store = store,
      .appStore = context_->esimAppStore(),
      .plan = *plan,
      .destination = destination,
      .iccid = iccid_.isEmpty() ? std::nullopt : std::optional(iccid_.toStdString()),
      .deviceID = [id = context_->clientIDShared()] { return id->current(); },
      .track = eventSender(),
      .merchantID = esim::applePayMerchantID(brand.infoString("BrandApplePayMerchantId")),
      .brandId = brand.id(),
      .timeZone = {},
  });
  // Both callbacks capture this, so the subscriptions are kept as members. They are declared after
  // model_ and are therefore destroyed before it.
  sub_ = model_->changed().connect([this] { Q_EMIT changed(); });
  scrollSub_ = model_->scrollToCrypto().connect([this] { Q_EMIT scrollToCrypto(); });
  // Bindings evaluated before this point saw no model; this makes them read again.
  Q_EMIT changed();
}

QString ESimCheckoutState::title() const { return model_ ? q(model_->title()) : text("Checkout"); }

// The map is empty without a model, so QML finds each field undefined. The rows keep the model's
// order.
QVariantMap ESimCheckoutState::summary() const {
  if (!model_) return {};
  QVariantList rows;
  for (const auto& [label, value] : model_->summaryRows()) rows << QVariantMap{{"label", q(label)}, {"value", q(value)}};
  return {{"flag", q(model_->summaryFlag())},
          {"title", q(model_->summaryTitle())},
          {"subtitle", q(model_->summarySubtitle())},
          {"rows", rows}};
}

QString ESimCheckoutState::providerNote() const { return model_ ? q(model_->providerNote()) : QString(); }
QString ESimCheckoutState::rail() const { return model_ ? q(esim::payRailRawValue(model_->rail())) : QStringLiteral("card"); }

QVariantList ESimCheckoutState::rails() const {
  QVariantList out;
  if (!model_) return out;
  for (const auto r : model_->offeredRails()) {
    // The table's tiles: the two brands' colours, and the store's in the text colour.
    const bool store = r == esim::ESimPayRail::apple;
    // The id is the same raw value that select() parses, so a tile can hand it straight back. An
    // empty QVariant reaches QML as undefined, which leaves that tile's colour to the view. The
    // second colour goes to any rail that is neither card nor apple.
    out << QVariantMap{{"id", q(esim::payRailRawValue(r))},
                       {"title", q(model_->railTitle(r))},
                       {"subtitle", q(model_->railSubtitle(r))},
                       {"symbol", symbolOf(r)},
                       {"tile", store ? QVariant() : QVariant(r == esim::ESimPayRail::card ? colour(0.38, 0.36, 0.96) : colour(0.15, 0.63, 0.48))},
                       {"amount", q(model_->amountText(r))},
                       {"selected", r == model_->rail()}};
  }
  return out;
}

// No error and an empty error both come out as an empty string, so QML needs just one test. The
// other optional texts below work the same way.
QString ESimCheckoutState::error() const { return model_ ? q(model_->error().value_or("")) : QString(); }
QString ESimCheckoutState::payLabel() const { return model_ ? q(model_->payLabel()) : QString(); }
QString ESimCheckoutState::code() const { return model_ ? q(model_->code()) : QString(); }
void ESimCheckoutState::setCode(const QString& code) {
  if (model_) model_->setCode(code.toStdString());
}
QString ESimCheckoutState::appliedLine() const { return model_ ? q(model_->appliedLine().value_or("")) : QString(); }
QString ESimCheckoutState::reasonLine() const { return model_ ? q(model_->reasonLine().value_or("")) : QString(); }
// The list price and the discount come from one optional pair, so the two rows appear and vanish
// together.
QString ESimCheckoutState::listPrice() const {
  const auto rows = model_ ? model_->priceAndDiscount() : std::nullopt;
  return rows ? q(rows->first) : QString();
}
QString ESimCheckoutState::discount() const {
  const auto rows = model_ ? model_->priceAndDiscount() : std::nullopt;
  return rows ? q(rows->second) : QString();
}
// This is the amount for the rail selected now, the same text as the selected tile in rails()
// shows, so it can change when the rail does.
QString ESimCheckoutState::total() const { return model_ ? q(model_->amountText(model_->rail())) : QString(); }

// Stays empty until the model holds payment instructions, so QML can test the map before it lays
// out the panel.
QVariantMap ESimCheckoutState::crypto() const {
  if (!model_ || !model_->onchain()) return {};
  const auto& panel = *model_->onchain();
  QVariantList chips;
  // A chip is marked by comparing it with the rail of the instructions on show, not with the
  // payment rail that rail() returns. A chip without a colour gets an undefined one in QML.
  for (const auto& chip : model_->chips())
    chips << QVariantMap{{"rail", q(chip.rail)},
                         {"token", q(chip.token)},
                         {"network", q(chip.network)},
                         {"colour", chip.colour ? QVariant(colour((*chip.colour)[0], (*chip.colour)[1], (*chip.colour)[2])) : QVariant()},
                         {"selected", chip.rail == panel.rail}};
  return {{"chips", chips},
          {"sendLine", q(model_->sendLine())},
          {"qr", q(model_->qrPayload())},
          {"amountLabel", textWith("Amount (%@)", q(panel.token))},
          {"amount", q(panel.amount)},
          {"addressLabel", textWith("Address (%@)", q(panel.network))},
          {"address", q(panel.address)},
          {"wallet", q(model_->walletURL())},
          {"deadline", q(model_->deadlineLine())}};
}

QString ESimCheckoutState::paidOrder() const { return model_ ? q(model_->paidOrder().value_or("")) : QString(); }
QString ESimCheckoutState::webPage() const { return model_ ? q(model_->safari().value_or("")) : QString(); }

void ESimCheckoutState::appeared() {
  if (model_) model_->appeared();
}
// The text is parsed first; one that names no known rail leaves the selection as it was.
void ESimCheckoutState::select(const QString& rail) {
  if (const auto r = esim::payRailFrom(rail.toStdString()); r && model_) model_->select(*r);
}
void ESimCheckoutState::revealCode() {
  if (model_) model_->revealCode();
}
void ESimCheckoutState::applyCode() {
  if (model_) model_->applyCode();
}
void ESimCheckoutState::pay() {
  if (model_) model_->pay();
}
// Takes a chip's rail from crypto(), not an id from rails(), and so does not go through
// payRailFrom().
void ESimCheckoutState::switchRail(const QString& rail) {
  if (model_) model_->switchRail(rail.toStdString());
}
void ESimCheckoutState::openOtherCoins() {
  if (model_) model_->openOtherCoins();
}
void ESimCheckoutState::closeWeb() {
  if (model_) model_->closeWeb();
}
void ESimCheckoutState::openWallet() {
  // Only what the row shows: a payment URI of a known rail, never anything the desktop would run.
  if (!model_) return;
  // The URL is asked of the model at the moment of the tap and not accepted from QML. An empty one
  // opens nothing.
  if (const auto url = model_->walletURL(); !url.empty()) context_->urlOpener().open(url);
}

}  // namespace sarn::app
