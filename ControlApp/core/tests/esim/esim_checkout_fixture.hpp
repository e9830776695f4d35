// A checkout sheet's model over the local eSIM service and the local purchase store, both over
// real HTTP, on manual time: requests on real threads the fixture joins, answers through the
// manual main queue, the app's defaults in a temporary folder, analytics events recorded.
#pragma once

#include <sarnvpn/esim/esim_app_store.hpp>
#include <sarnvpn/esim/esim_checkout_model.hpp>

#include <store_sim/store_sim.hpp>

#include "esim_store_fixture.hpp"

namespace sarn::app::esim::testing {

inline Plan fixturePlan(const std::string& slug) {
  const auto all = sarn::esimservice::fixtureDestinations();  // kept: a range over a part of a temporary dangles
  for (const char* list : {"countries", "regions"})
    for (const auto& d : all[list])
      for (const auto& p : d["plans"])
        if (p["slug"] == slug) return *Plan::fromJSON(p);
  ADD_FAILURE() << "no fixture plan " << slug;
  return {};
}

struct CheckoutRig {
  explicit CheckoutRig(sarn::esimservice::Options serviceOptions = {}, storesim::Options storeOptions = {})
      : rig(std::move(serviceOptions)), storeSim(std::move(storeOptions)) {}

  std::shared_ptr<ESimAppStore> makeAppStore(std::shared_ptr<platform::AppStore> platformStore) {
    return std::make_shared<ESimAppStore>(ESimAppStore::Parts{
        .store = std::move(platformStore),
        .api = ESimAPI(rig.service.base(), rig.http, rig.locales.en),
        .texts = ESimTexts{"Fixture Mobile", rig.locales.en},
        .defaults = rig.defaults,
    });
  }
  std::shared_ptr<platform::AppStore> simStore() {
    return std::make_shared<platform::StoreSimAppStore>(storeSim.base(), platform::ed25519KeyFromHex(storeSim.publicKeyHex()),
                                                        rig.http);
  }

  struct Sheet {
    Plan plan;
    std::optional<std::string> iccid;
    std::optional<std::string> merchant;
    std::optional<Destination> destination;
    bool noStore = false;  // the platform sells nothing
  };
  std::unique_ptr<ESimCheckoutModel> make(Sheet sheet) {
    if (!appStore) appStore = makeAppStore(sheet.noStore ? std::make_shared<platform::NoAppStore>() : simStore());
    return std::make_unique<ESimCheckoutModel>(ESimCheckoutModel::Parts{
        .store = rig.store(),
        .appStore = appStore,
        .plan = std::move(sheet.plan),
        .destination = std::move(sheet.destination),
        .iccid = std::move(sheet.iccid),
        .deviceID = [] { return std::string("device-1"); },
        .track = [this](std::string name, std::string dest, nlohmann::json props) {
          std::lock_guard guard(eventsLock);
          events.push_back({std::move(name), std::move(dest), std::move(props)});
        },
        .merchantID = applePayMerchantID(sheet.merchant),
        .brandId = "sarnvpn",
        .timeZone = "UTC",
    });
  }

  // Every request answered and every answer applied, also those that answers start.
  void settle() {
    do rig.threads.join();
    while (rig.main.drain() > 0);
  }
  // Time passes on the main queue; whatever it starts is settled.
  void advance(std::chrono::milliseconds d) {
    rig.main.advance(d);
    settle();
  }
  std::vector<scoring::RecordedRequest> requests(const std::string& method, const std::string& path) const {
    std::vector<scoring::RecordedRequest> out;
    for (const auto& r : rig.service.requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  std::vector<nlohmann::json> orderBodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : requests("POST", "/v1/orders")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::size_t count(const std::string& event) {
    std::lock_guard guard(eventsLock);
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == event; });
  }
  void control(const std::string& order, const std::string& status) {
    platform::HttpRequest r{"POST", rig.service.base() + "/control/orders/" + order + "/" + status, {}, std::string(), {}};
    ASSERT_EQ(rig.http->perform(r).response->status, 200);
  }

  struct Event {
    std::string name, dest;
    nlohmann::json props;
  };
  StoreRig rig;
  storesim::StoreSim storeSim;
  std::shared_ptr<ESimAppStore> appStore;
  std::mutex eventsLock;
  std::vector<Event> events;
};

}  // namespace sarn::app::esim::testing
