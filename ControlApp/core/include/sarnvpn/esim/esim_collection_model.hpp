// ESimCollectionModel: a trip collection's page: its header at once from the card's record, the
// full collection with its destinations loaded on each appearance and each retry. Main queue only.
#pragma once

#include <sarnvpn/esim/esim_store.hpp>

#include <optional>
#include <string>

namespace sarn::app::esim {

class ESimCollectionModel {
 public:
  ESimCollectionModel(ESimStore& store, ESimCollection seed);
  ~ESimCollectionModel();
  ESimCollectionModel(const ESimCollectionModel&) = delete;
  ESimCollectionModel& operator=(const ESimCollectionModel&) = delete;

  Signal& changed() { return changed_; }
  const ESimCollection& shown() const { return full_ ? *full_ : seed_; }
  const std::optional<ESimCollection>& full() const { return full_; }
  const std::optional<std::string>& error() const { return error_; }
  // The destinations to list; none while they are not known (the page then shows placeholders).
  const std::optional<std::vector<Destination>>& destinations() const;

  // No guard: every call asks; a failure keeps what was loaded.
  void load();
  // The record a row opens: the store's richest copy, else the collection's own.
  Destination seedFor(const Destination& listed) const;

 private:
  ESimStore& store_;
  ESimCollection seed_;
  std::optional<ESimCollection> full_;
  std::optional<std::string> error_;
  Signal changed_;
  MainHop hop_;
};

}  // namespace sarn::app::esim
