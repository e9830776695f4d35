/*
 * Loads one collection in full on the store's worker, starting from a seed whose id drives the
 * request, then posts the answer back and notifies observers.
 */
#include <sarnvpn/esim/esim_collection_model.hpp>

#include <memory>

namespace sarn::app::esim {

ESimCollectionModel::ESimCollectionModel(ESimStore& store, ESimCollection seed)
    : store_(store), seed_(std::move(seed)), hop_(&store.main()) {}

ESimCollectionModel::~ESimCollectionModel() = default;

const std::optional<std::vector<Destination>>& ESimCollectionModel::destinations() const {
  static const std::optional<std::vector<Destination>> none;
  return full_ ? full_->destinations : none;
}

void ESimCollectionModel::load() {
  store_.worker()([api = store_.api(), id = seed_.id, post = hop_.poster(), this] {
    auto outcome = std::make_shared<Outcome<ESimCollection>>(api.collection(id));
    post([this, outcome] {
      // Only success replaces full_, so a failed reload sets an error text and leaves destinations
      // from an earlier load readable.
      if (auto* got = std::get_if<ESimCollection>(outcome.get())) {
        full_ = std::move(*got);
        error_.reset();
      } else {
        error_ = store_.texts().userMessage(std::get<Failure>(*outcome));
      }
      changed_.notify();
    });
  });
}

// A copy cached in the store wins over the listed entry.
Destination ESimCollectionModel::seedFor(const Destination& listed) const {
  return store_.cachedDestination(listed.id).value_or(listed);
}

}  // namespace sarn::app::esim
