/*
 * Turns the engine's eSIM store and page models into properties, rows and signals for QML. A state
 * finds its context when its component completes and then runs ready(), where the market,
 * destination and collection states build their model and subscribe to it. User actions go to the
 * model, and its change signal brings the new values back: the market rebuilds one flat row list,
 * the destination refreshes its cached rows, and the collection works out its rows on each read.
 * Before ready() there is no model, so getters return placeholders and actions do nothing. The
 * destination's and collection's ids must be set by then, as their setters ignore later values.
 */
#include "esim/esim_states.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"
#include "esim/esim_image_provider.hpp"

#include <sarnvpn/esim/esim_events.hpp>
#include <sarnvpn/esim/esim_store.hpp>
#include <sarnvpn/esim/recommender.hpp>
#include <sarnvpn/esim/wire_texts.hpp>
#include <sarnvpn/style/spring.hpp>

#include <nlohmann/json.hpp>

#include <QQmlEngine>

namespace sarn::app {
namespace {

// Events leave from the worker: the client id may wait on the keychain the first time.
void track(AppContext& context, std::string name, nlohmann::json props) {
  // The task takes what it needs by value or by move, as it may run after this call has returned.
  // The lambda is mutable so that name and props can be moved on. The empty argument is the
  // destination, which eventSender() fills in instead.
  context.blocking()([events = context.esimEvents(), id = context.clientIDShared(), name = std::move(name),
                      props = std::move(props)]() mutable { events->track(std::move(name), id->current(), "", std::move(props)); });
}

// Makes the row for one destination, for both the market and the collection page. A country gets a
// flag; any other kind gets a region id, a symbol and perhaps a tint. The first and last marks are
// left to the caller, which knows the row's place in its group.
ESimMarketRows::Row destinationRowOf(AppContext& context, const esim::Destination& d) {
  const esim::EsimLocale locale{context.texts(), kit::LocaleFormats::shared()};
  ESimMarketRows::Row row;
  row.kind = QStringLiteral("destination");
  row.title = q(d.name);
  row.destId = q(d.id);
  row.country = d.kind == esim::Destination::Kind::country;
  if (row.country) {
    row.flag = q(d.displayFlag());
  } else {
    row.regionId = q(d.id);
    row.symbol = q(esim::ESimRegionTile::symbol(d.id));
    // QColor takes the three numbers as red, green and blue from 0 to 255. A region without a tint
    // keeps the row's default colour.
    if (const auto t = esim::ESimRegionTile::tint(d.id)) row.tint = QColor((*t)[0], (*t)[1], (*t)[2]);
  }
  // The country count comes before 5G: a region of 39 countries with 5G reads "39 countries",
  // while a country with 5G reads "5G". A region with an empty country list falls through to the
  // 5G test.
  if (!row.country && !d.countries.empty())
    row.subtitle = q(context.texts().localized("%lld countries", "%lld countries", {std::int64_t(d.countries.size())}));
  else if (d.has5G)
    row.subtitle = QStringLiteral("5G");
  // A price of zero or less counts as unknown and leaves the text empty, so no row offers a plan
  // for nothing.
  if (d.fromMinor > 0) row.price = q(esim::priceText(d.fromMinor, locale));
  return row;
}


// Each English sentence is also its translation key, because text() passes the same string as
// both. Rewording one here means changing the key in the translations too.
constexpr std::pair<esim::ESimCategory, const char*> kExplanations[] = {
    {esim::ESimCategory::local, "One country, one eSIM. Each price is the cheapest plan there."},
    {esim::ESimCategory::regional, "Several countries on one eSIM. Each price is the cheapest plan."},
    {esim::ESimCategory::global, "One eSIM for most of the world. Each price is the cheapest plan."},
};
}  // namespace

// QML calls this after the initial property values are set, which is why ready() can read inputs
// such as destId. If no context is found ready() is skipped, and the state stays without a model.
void ESimStateBase::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (context_) ready();
}

std::function<void(std::string, std::string, nlohmann::json)> ESimStateBase::eventSender() const {
  // Captures the context and not this, so the sender can be called without the state, though the
  // context must still exist. The client id is read inside the task, on the worker, because that
  // read may block.
  return [context = context_](std::string name, std::string dest, nlohmann::json props) {
    context->blocking()([events = context->esimEvents(), cid = context->clientIDShared(), name = std::move(name),
                         dest = std::move(dest), props = std::move(props)]() mutable {
      events->track(std::move(name), cid->current(), std::move(dest), std::move(props));
    });
  };
}

QString ESimStateBase::text(const QString& english) const {
  if (!context_) return english;
  const std::string e = english.toStdString();
  return q(context_->texts().localized(e, e));
}

// For wording whose key differs from its English text. Without a context the English comes back as
// it is.
QString ESimStateBase::keyed(const QString& key, const QString& english) const {
  if (!context_) return english;
  return q(context_->texts().localized(key.toStdString(), english.toStdString()));
}

QString ESimStateBase::textWith(const QString& english, const QString& arg) const {
  const std::string e = english.toStdString();
  if (!context_) return english;
  return q(context_->texts().localized(e, e, {arg.toStdString()}));
}

// ------------------------------------------------------------------------------------------------

void ESimStoreState::ready() {
  // There is no model here: the getters read the store directly, so the signal needs to carry no
  // data. The emit below covers a store that was filled before this state subscribed.
  sub_ = context_->esimStore().changed().connect([this] { Q_EMIT changed(); });
  Q_EMIT changed();
}

bool ESimStoreState::catalogLoading() const { return context_ && context_->esimStore().catalogLoading(); }
QString ESimStoreState::catalogError() const {
  return context_ ? q(context_->esimStore().catalogError().value_or("")) : QString();
}
int ESimStoreState::countryCount() const { return context_ ? int(context_->esimStore().countries().size()) : 0; }
int ESimStoreState::regionCount() const { return context_ ? int(context_->esimStore().regions().size()) : 0; }
int ESimStoreState::collectionCount() const { return context_ ? int(context_->esimStore().collections().size()) : 0; }

// ------------------------------------------------------------------------------------------------

QVariant ESimMarketRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(rows_.size())) return {};
  const Row& r = rows_[std::size_t(index.row())];
  switch (role) {
    case kind: return r.kind;
    case title: return r.title;
    case subtitle: return r.subtitle;
    case flag: return r.flag;
    case country: return r.country;
    case regionId: return r.regionId;
    case price: return r.price;
    case destId: return r.destId;
    case first: return r.first;
    case last: return r.last;
    case symbol: return r.symbol;
    case tint: return r.tint;
    default: return {};
  }
}

// Delegates bind to these names. A role added to data() must be listed here as well, or QML cannot
// reach it.
QHash<int, QByteArray> ESimMarketRows::roleNames() const {
  return {{kind, "kind"},         {title, "title"}, {subtitle, "subtitle"}, {flag, "flag"},
          {country, "country"},   {regionId, "regionId"}, {price, "price"},   {destId, "destId"},
          {first, "first"},       {last, "last"},   {symbol, "symbol"},     {tint, "tint"}};
}

void ESimMarketRows::replace(std::vector<Row> rows) {
  if (rows == rows_) return;
  // The common part at the front stays, so a view keeps its delegates and scroll position there.
  std::size_t same = 0;
  while (same < rows.size() && same < rows_.size() && rows[same] == rows_[same]) ++same;
  // Removal comes before insertion, and rows_ changes between the begin and end calls, as Qt's
  // item models require. Their row numbers are inclusive, hence the -1. Going from A B C D to A B
  // X gives same = 2: rows 2 to 3 are removed, then row 2 is inserted. A change in the first row
  // therefore replaces the whole list.
  if (same < rows_.size()) {
    beginRemoveRows({}, int(same), int(rows_.size()) - 1);
    rows_.resize(same);
    endRemoveRows();
  }
  if (same < rows.size()) {
    beginInsertRows({}, int(same), int(rows.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin() + std::ptrdiff_t(same)), std::make_move_iterator(rows.end()));
    endInsertRows();
  }
}

// ------------------------------------------------------------------------------------------------

ESimMarketState::ESimMarketState(QObject* parent) : ESimStateBase(parent), rows_(this) {}
ESimMarketState::~ESimMarketState() = default;

void ESimMarketState::ready() {
  auto& store = context_->esimStore();
  model_ = std::make_unique<esim::ESimMarketModel>(esim::ESimMarketModel::Parts{
      .store = store,
      .region = esim::localeRegion(kit::LocaleFormats::shared().locale()),
      .track = [this](std::string name, nlohmann::json props) { track(*context_, std::move(name), std::move(props)); },
  });
  // The rows are rebuilt before changed() goes out, so a handler that reads them sees the new
  // state.
  sub_ = model_->changed().connect([this] {
    rebuild();
    Q_EMIT changed();
  });
  // The chips are built once, here. Their ids are what toggleChip() accepts and what filter()
  // returns, so QML can find the selected chip by comparing strings.
  chips_ << QVariantMap{{"id", "near"}, {"title", text("Near me")}, {"symbol", "location.fill"}};
  const esim::EsimLocale locale{context_->texts(), kit::LocaleFormats::shared()};
  for (auto c : esim::Continent::allCases)
    chips_ << QVariantMap{{"id", q(esim::Continent::rawValue(c))}, {"title", q(esim::Continent::title(c, locale))}, {"symbol", ""}};
  Q_EMIT chipsChanged();
  // The store may already hold a catalogue, so the first rows are made without waiting for a
  // change. With no catalogue and no error yet, this gives the skeleton rows.
  rebuild();
  Q_EMIT changed();
}

QString ESimMarketState::query() const { return model_ ? q(model_->query()) : QString(); }
void ESimMarketState::setQuery(const QString& query) {
  if (model_) model_->setQuery(query.toStdString());
}

// An error counts here just while there are no countries to show. If a reload fails with a
// catalogue in place, the list stays up.
bool ESimMarketState::showsError() const {
  return model_ && model_->store().countries().empty() && model_->store().catalogError();
}
QString ESimMarketState::errorMessage() const {
  return model_ ? q(model_->store().catalogError().value_or("")) : QString();
}
bool ESimMarketState::browsing() const { return model_ && !model_->isSearching() && !model_->store().countries().empty(); }

QString ESimMarketState::category() const { return model_ ? q(esim::rawValue(model_->category())) : QStringLiteral("local"); }
void ESimMarketState::setCategory(const QString& category) {
  if (!model_) return;
  // A string that matches none of the three raw values leaves the category as it was.
  for (auto c : {esim::ESimCategory::local, esim::ESimCategory::regional, esim::ESimCategory::global})
    if (q(esim::rawValue(c)) == category) model_->setCategory(c);
}

QStringList ESimMarketState::categoryItems() const {
  QStringList out;
  if (model_)
    for (auto c : model_->categoryItems()) out << q(esim::rawValue(c));
  return out;
}

// Needs no model, so titles can be read before ready(); text() then gives the English. An unknown
// category gives an empty string.
QString ESimMarketState::categoryTitle(const QString& category) const {
  for (auto c : {esim::ESimCategory::local, esim::ESimCategory::regional, esim::ESimCategory::global})
    if (q(esim::rawValue(c)) == category) return text(q(esim::title(c)));
  return {};
}

QString ESimMarketState::explanation() const {
  if (!model_) return {};
  for (const auto& [c, english] : kExplanations)
    if (c == model_->category()) return text(QString::fromUtf8(english));
  return {};
}

// Returns the id of the chosen chip, or an empty string for none. "near" is tested first because a
// near filter is not described by its continent.
QString ESimMarketState::filter() const {
  if (!model_ || !model_->filter()) return {};
  return model_->filter()->near ? QStringLiteral("near") : q(esim::Continent::rawValue(model_->filter()->continent));
}

// Runs on each model change but emits only when the id, title, dates or image of some collection
// differ from the last time, or when their number or order does. This keeps QML from rebuilding
// the collections after unrelated changes. A new field shown on the page must join the comparison,
// or its changes will go unnoticed.
void ESimMarketState::rebuildCollections() {
  const auto& list = model_->store().collections();
  std::vector<std::array<std::string, 5>> shown;
  shown.reserve(list.size());
  for (const auto& c : list) shown.push_back({c.id, c.title, c.starts, c.ends, c.image.value_or("")});
  if (shown == shownCollections_) return;
  shownCollections_ = std::move(shown);
  const esim::EsimLocale locale{context_->texts(), kit::LocaleFormats::shared()};
  collections_.clear();
  // An image whose text is not a valid URL goes out as an empty string, the same as no image.
  for (const auto& c : list)
    collections_ << QVariantMap{{"id", q(c.id)},
                                {"title", q(c.title)},
                                {"dates", q(c.dateRangeText(locale).value_or(""))},
                                {"image", c.image && esim::isValidURLText(*c.image) ? q(*c.image) : QString()}};
  Q_EMIT collectionsChanged();
}

// This and pillDamping() describe one spring in Qt's terms, so both must be given the same pair of
// numbers.
qreal ESimMarketState::pillSpring() const { return Spring(0.32, 0.86).qtSpring(); }
qreal ESimMarketState::pillDamping() const { return Spring(0.32, 0.86).qtDamping(); }

void ESimMarketState::appeared() {
  if (!model_) return;
  model_->appeared();
  track(*context_, "landing_view", {{"screen", "market"}});
}
void ESimMarketState::disappeared() {
  if (model_) model_->disappeared();
}
void ESimMarketState::refresh() {
  if (model_) model_->refresh();
}
void ESimMarketState::retryCatalog() {
  if (model_) model_->retryCatalog();
}
void ESimMarketState::clearQuery() {
  if (model_) model_->clearQuery();
}
void ESimMarketState::toggleChip(const QString& id) {
  if (!model_) return;
  if (id == QLatin1String("near")) return model_->toggleFilter(esim::ESimContinentFilter::nearMe());
  // An id that names no continent is ignored and the filter stays as it is.
  if (const auto c = esim::Continent::from(id.toStdString())) model_->toggleFilter(esim::ESimContinentFilter::of(*c));
}

ESimMarketRows::Row ESimMarketState::destinationRow(const esim::Destination& d) const { return destinationRowOf(*context_, d); }

// Flattens the page into one list of rows told apart by kind. A search takes precedence over the
// catalogue and gives its results, or one "busy" or "empty" row. Otherwise the category decides
// the rows. With no countries there are skeletons, or no rows at all once the store has an error,
// which is when showsError() turns true.
void ESimMarketState::rebuild() {
  if (!model_) return;
  rebuildCollections();
  std::vector<ESimMarketRows::Row> rows;
  const auto section = [&](const QString& title) { rows.push_back({.kind = QStringLiteral("section"), .title = title}); };
  // Adds one run of destinations and marks its two ends; a run of one gets both marks. The size
  // check keeps an empty list from marking a row that belongs to an earlier run or does not exist.
  // With preferStore, each item is first swapped for the model's preferred copy.
  const auto group = [&](const std::vector<esim::Destination>& list, bool preferStore) {
    const auto start = rows.size();
    for (const auto& d : list) rows.push_back(destinationRow(preferStore ? model_->preferredCopy(d) : d));
    if (rows.size() > start) {
      rows[start].first = true;
      rows.back().last = true;
    }
  };
  const auto& store = model_->store();
  if (model_->isSearching()) {
    const auto shown = model_->shownResults();
    if (!shown.empty()) {
      section(text("Results"));
      group(shown, true);
    } else {
      rows.push_back({.kind = model_->searching() ? QStringLiteral("busy") : QStringLiteral("empty")});
    }
  } else if (!store.countries().empty()) {
    switch (model_->category()) {
      case esim::ESimCategory::local: {
        // The home country gets its own section above the letters, under the "near" filter alone
        // and if the model knows one.
        if (model_->filter() && model_->filter()->near)
          if (const auto home = model_->homeCountry()) {
            section(text("Your country"));
            group({*home}, false);
          }
        for (const auto& [key, list] : model_->letterSections()) {
          section(q(key));
          group(list, false);
        }
        // Closes the local list even when there are no letter sections. It forms a group by
        // itself, so it is both first and last.
        rows.push_back({.kind = QStringLiteral("promo"), .first = true, .last = true});
        break;
      }
      case esim::ESimCategory::regional: group(store.regionalDestinations(), false); break;
      case esim::ESimCategory::global: group(store.globalDestinations(), false); break;
    }
  } else if (!store.catalogError()) {
    // Eight placeholders marked as one group: row 0 is first and row 7 is last.
    for (int i = 0; i < 8; ++i) rows.push_back({.kind = QStringLiteral("skeleton"), .first = i == 0, .last = i == 7});
  }
  rows_.replace(std::move(rows));
}

// ------------------------------------------------------------------------------------------------

namespace {
esim::EsimLocale localeOf(const AppContext& context) { return {context.texts(), kit::LocaleFormats::shared()}; }
}  // namespace

ESimDestinationState::ESimDestinationState(QObject* parent) : ESimStateBase(parent) {}
ESimDestinationState::~ESimDestinationState() = default;

void ESimDestinationState::setCollection(QObject* collection) {
  // The collection matters just for choosing the seed in ready(), so a change after the model
  // exists would have no effect and is refused.
  if (model_ || collection == collection_) return;
  collection_ = collection;
  Q_EMIT changed();
}

void ESimDestinationState::setDestId(const QString& id) {
  if (model_ || id == destId_) return;  // the page's destination never changes once made
  destId_ = id;
  Q_EMIT changed();
}

void ESimDestinationState::ready() {
  auto& store = context_->esimStore();
  const std::string id = destId_.toStdString();
  // The catalogue's copy (or the fully loaded one) is the seed; an unknown id still gets a page.
  std::optional<esim::Destination> known;
  // The seed is looked for in the opening collection first, then in the store's cache. If neither
  // has the id, a blank destination is used.
  if (auto* c = qobject_cast<ESimCollectionState*>(collection_)) known = c->seedFor(id);
  esim::Destination seed = known ? *known : store.cachedDestination(id).value_or(esim::Destination{});
  // An empty id marks the blank seed. The requested id is put in so the model knows what it is
  // for, and also serves as the name.
  if (seed.id.empty()) {
    seed.id = id;
    seed.name = id;
  }
  model_ = std::make_unique<esim::ESimDestinationModel>(esim::ESimDestinationModel::Parts{
      .store = store,
      .seed = std::move(seed),
      .track = eventSender(),
  });
  sub_ = model_->changed().connect([this] { sync(); });
  sync();
}

// Refreshes the cached rows and emits a signal for each part that really changed, so QML does not
// recreate the plan list on each model change. changed() comes last and goes out regardless, for
// the properties that read the model directly.
void ESimDestinationState::sync() {
  if (auto chips = chipRows(); chips != chips_) {
    chips_ = std::move(chips);
    Q_EMIT chipsChanged();
  }
  // Plans are compared by version, which avoids building the rows just to compare them. The rows
  // also hold the "selected" mark, so a new selection reaches them only when the version moves
  // with it.
  if (plansVersion_ != model_->plansVersion()) {
    plansVersion_ = model_->plansVersion();
    dataRows_ = rows(model_->dataPlans());
    numberRows_ = rows(model_->numberPlans());
    Q_EMIT plansChanged();
  }
  if (auto rec = recRow(); rec != rec_) {
    rec_ = std::move(rec);
    Q_EMIT recChanged();
  }
  Q_EMIT changed();
}

QString ESimDestinationState::image() const {
  if (!model_) return {};
  const auto& url = model_->shown().imageURL;
  return url && esim::isValidURLText(*url) ? q(*url) : QString();
}

QString ESimDestinationState::title() const { return model_ ? q(model_->shown().name) : destId_; }
QString ESimDestinationState::flag() const { return model_ ? q(model_->shown().displayFlag()) : QString(); }
bool ESimDestinationState::country() const { return !model_ || model_->shown().kind == esim::Destination::Kind::country; }

// Empty when the model has no lowest price, so the page shows no "from" line.
QString ESimDestinationState::priceLine() const {
  if (!model_) return {};
  const auto cents = model_->fromPrice();
  if (!cents) return {};
  const std::string price = esim::priceText(*cents, localeOf(*context_));
  return q(context_->texts().localized("Plans from %@", "Plans from %@", {price}));
}

QVariantList ESimDestinationState::chipRows() const {
  QVariantList out;
  if (!model_) return out;
  const auto& d = model_->shown();
  if (d.has5G) out << QVariantMap{{"text", "5G"}, {"symbol", "antenna.radiowaves.left.and.right"}, {"accent", true}};
  if (d.kind != esim::Destination::Kind::country && !d.countries.empty())
    out << QVariantMap{{"text", q(context_->texts().localized("%lld countries", "%lld countries", {std::int64_t(d.countries.size())}))},
                       {"symbol", "globe"},
                       {"accent", false}};
  for (const auto& n : d.networks) {
    std::string text = n.name;
    // The first type follows a dot and later ones a slash: a network "A" with types 4G and 5G
    // reads "A · 4G/5G". Without types the name stands alone.
    for (std::size_t i = 0; i < n.types.size(); ++i) text += (i == 0 ? " \u00B7 " : "/") + n.types[i];
    out << QVariantMap{{"text", q(text)}, {"symbol", ""}, {"accent", false}};
  }
  return out;
}

QString ESimDestinationState::error() const { return model_ ? q(model_->error().value_or("")) : QString(); }

// The part of a plan's row that does not depend on a page, so it carries no "selected" mark;
// planRow() adds that.
QVariantMap esimPlanRow(const AppContext& context, const esim::Plan& p) {
  const auto locale = localeOf(context);
  QString calls;
  // A plan of any level but "data" is described with its minutes and texts. For a data plan the
  // text stays empty.
  if (p.level != "data")
    calls = q(context.texts().localized("Phone number + %lld min + %lld texts", "Phone number + %lld min + %lld texts",
                                        {p.voiceMin, p.sms}));
  QString unit = q(p.perDayText(locale));
  // The price per day is always there, and the price per GB is added after a dot when the plan has
  // one.
  if (const auto gb = p.perGBText(locale)) unit += QStringLiteral(" \u00B7 ") + q(*gb);
  return {{"slug", q(p.slug)},
          {"dataText", q(p.dataText(locale))},
          {"daysText", q(esim::daysText(p.days, locale))},
          {"calls", calls},
          {"unit", unit},
          {"price", q(esim::priceText(p.priceMinor, locale))}};
}

// Reads the model without a check, so callers must make sure there is one, as rows() and recRow()
// do. Plans are matched by slug; with no current plan, no row is selected.
QVariantMap ESimDestinationState::planRow(const esim::Plan& p) const {
  auto row = esimPlanRow(*context_, p);
  const auto current = model_->currentPlan();
  row.insert("selected", current && current->slug == p.slug);
  return row;
}

QVariantList ESimDestinationState::rows(const std::vector<esim::Plan>& plans) const {
  QVariantList out;
  if (model_)
    for (const auto& p : plans) out << planRow(p);
  return out;
}


void ESimDestinationState::setDayIndex(int index) {
  if (model_) model_->setDayIndex(index);
}

QString ESimDestinationState::tripText() const {
  return model_ ? q(esim::daysText(model_->tripDays(), localeOf(*context_))) : QString();
}

QString ESimDestinationState::usage() const { return model_ ? q(esim::usageRawValue(model_->usage())) : QStringLiteral("socials"); }
void ESimDestinationState::setUsage(const QString& usage) {
  if (!model_) return;
  // An unknown usage name is ignored and the current level stays.
  if (const auto level = esim::usageLevelFrom(usage.toStdString())) model_->setUsage(*level);
}

// A normal plan row with a header, a reason and a tip added. No recommendation gives an empty map,
// and no tip an empty string. sync() compares the whole map, so a change of trip length that
// alters just the header is noticed too.
QVariantMap ESimDestinationState::recRow() const {
  if (!model_ || !model_->rec()) return {};
  const auto& r = *model_->rec();
  QVariantMap row = planRow(r.plan);
  row.insert("header", q(context_->texts().localized("Recommended for %@", "Recommended for %@",
                                                     {esim::daysText(model_->tripDays(), localeOf(*context_))})));
  row.insert("reason", q(r.reason));
  row.insert("tip", q(r.tip.value_or("")));
  return row;
}

// Stays empty until the destination itself has loaded and a plan is chosen; the seed is not
// enough. buy() relies on this as its test for whether a purchase can start.
QString ESimDestinationState::buyText() const {
  if (!model_ || !model_->dest()) return {};
  const auto plan = model_->currentPlan();
  if (!plan) return {};
  const auto locale = localeOf(*context_);
  return q(plan->dataText(locale) + " \u00B7 " + esim::daysText(plan->days, locale) + " \u00B7 " +
           esim::priceText(plan->priceMinor, locale));
}

QString ESimDestinationState::providerFooter() const {
  if (!context_) return {};
  return q(context_->texts().localized("Plans are delivered by %@.", "Plans are delivered by %@.", {esim::ESimAPI::providerName()}));
}

void ESimDestinationState::appeared() {
  if (model_) model_->appeared();
}
void ESimDestinationState::disappeared() {
  if (model_) model_->disappeared();
}
void ESimDestinationState::refresh() {
  if (model_) model_->load(true);
}
void ESimDestinationState::select(const QString& slug) {
  // Nothing can be selected before the plans have loaded, the recommended one included. The list
  // is searched first, and the recommendation is tried after it in case its plan is not in the
  // list.
  if (!model_ || !model_->dest() || !model_->dest()->plans) return;
  for (const auto& p : *model_->dest()->plans)
    if (q(p.slug) == slug) return model_->select(p);
  if (model_->rec() && q(model_->rec()->plan.slug) == slug) model_->select(model_->rec()->plan);
}
void ESimDestinationState::buy() {
  // The same condition as the button's text, so a tap before the plans are ready does nothing. The
  // signal carries just the slug and leaves opening the checkout to its receiver.
  if (buyText().isEmpty()) return;
  if (const auto plan = model_->currentPlan()) Q_EMIT checkoutRequested(q(plan->slug));
}

// ------------------------------------------------------------------------------------------------

ESimCollectionState::ESimCollectionState(QObject* parent) : ESimStateBase(parent) {}
ESimCollectionState::~ESimCollectionState() = default;

void ESimCollectionState::setCollectionId(const QString& id) {
  if (model_ || id == collectionId_) return;
  collectionId_ = id;
  Q_EMIT changed();
}

void ESimCollectionState::ready() {
  auto& store = context_->esimStore();
  esim::ESimCollection seed;
  seed.id = collectionId_.toStdString();
  // Takes the store's copy if it has this collection, so the page can show a title at once.
  // Otherwise the seed holds the id alone. The copy has the same id, so the comparison still holds
  // for the rest of the loop.
  for (const auto& c : store.collections())
    if (c.id == seed.id) seed = c;
  model_ = std::make_unique<esim::ESimCollectionModel>(store, std::move(seed));
  sub_ = model_->changed().connect([this] { Q_EMIT changed(); });
  Q_EMIT changed();
}

QString ESimCollectionState::title() const { return model_ ? q(model_->shown().title) : QString(); }
QString ESimCollectionState::subtitle() const { return model_ ? q(model_->shown().subtitle.value_or("")) : QString(); }
QString ESimCollectionState::dates() const {
  return model_ ? q(model_->shown().dateRangeText(localeOf(*context_)).value_or("")) : QString();
}
QString ESimCollectionState::image() const {
  if (!model_ || !model_->shown().image || !esim::isValidURLText(*model_->shown().image)) return {};
  return q(*model_->shown().image);
}
QString ESimCollectionState::error() const { return model_ ? q(model_->error().value_or("")) : QString(); }

// Worked out again on each read and empty until the destinations have loaded. The whole list is
// one group, so the end marks come from the position; a single destination gets both.
QVariantList ESimCollectionState::rows() const {
  QVariantList out;
  if (!model_ || !model_->destinations()) return out;
  const auto& list = *model_->destinations();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto r = destinationRowOf(*context_, list[i]);
    out << QVariantMap{{"destId", r.destId}, {"title", r.title},   {"subtitle", r.subtitle}, {"flag", r.flag},
                       {"country", r.country}, {"symbol", r.symbol}, {"tint", r.tint},         {"price", r.price},
                       {"first", i == 0},      {"last", i + 1 == list.size()}};
  }
  return out;
}

// Lets a destination page opened from this collection start from the copy held here. Nothing is
// returned if the list has not loaded or lacks the id, and the page then turns to the store.
std::optional<esim::Destination> ESimCollectionState::seedFor(const std::string& id) const {
  if (!model_ || !model_->destinations()) return std::nullopt;
  for (const auto& d : *model_->destinations())
    if (d.id == id) return model_->seedFor(d);
  return std::nullopt;
}

void ESimCollectionState::load() {
  if (model_) model_->load();
}

// ------------------------------------------------------------------------------------------------

void ESimClipboard::copy(const QString& text) {
  if (context_) context_->clipboard().setText(text.toStdString());
}

bool ESimPictures::inMemory(const QString& url) const {
  auto* engine = qmlEngine(this);
  // The name must be the one the provider is registered under in the engine. A missing engine, a
  // missing provider or one of another type all give null, and the answer is then false.
  auto* provider = engine ? dynamic_cast<esim::ESimImageProvider*>(engine->imageProvider(QStringLiteral("esim"))) : nullptr;
  return provider && provider->holds(url);
}

}  // namespace sarn::app
