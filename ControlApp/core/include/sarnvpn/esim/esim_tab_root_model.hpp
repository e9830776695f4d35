// The eSIM page's root: the shop and "My eSIMs" halves, the phone-number page pushed when the app's
// navigation asks for it and a destination named by a link. A link's id comes from outside and
// becomes part of a request path, so only plain ids are looked up. Main queue only.
#pragma once

#include <sarnvpn/esim/esim_store.hpp>
#include <sarnvpn/shell/navigation.hpp>
#include <sarnvpn/web/web_link_router.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace sarn::app::esim {

// Notification names and an environment key shared with the Guardian screens.
inline constexpr std::string_view kGuardianShowTraffic = "guardianShowTraffic";
inline constexpr std::string_view kGuardianSwitchChanged = "guardianSwitchChanged";
inline constexpr std::string_view kRingsProtectionPaneShownKey = "RingsProtectionPaneShownKey";
inline constexpr bool kRingsProtectionPaneShownDefault = false;

// ^[A-Za-z0-9][A-Za-z0-9-]{0,63}$
bool isLinkableDestinationId(std::string_view id);

class ESimTabRootModel {
 public:
  enum class Segment { shop, mine };
  struct Parts {
    WebLinkRouter& router;
    Navigation& navigation;
    MainQueue& main;
  };

  explicit ESimTabRootModel(Parts parts);
  ~ESimTabRootModel();
  ESimTabRootModel(const ESimTabRootModel&) = delete;
  ESimTabRootModel& operator=(const ESimTabRootModel&) = delete;

  Signal& changed() { return changed_; }
  Segment segment() const { return segment_; }
  void setSegment(Segment segment);
  const std::optional<std::string>& linkedDestination() const { return linked_; }
  bool numberShown() const { return parts_.navigation.esimOpenNumber(); }

  // The page appeared: the router's current link is taken, later ones as they are published.
  void appeared();
  // None does nothing; an id clears the router on the next turn, shows the shop and pushes its page.
  void takeLink(const std::optional<std::string>& id);
  void linkedClosed();
  void numberClosed();
  void openNumber() { parts_.navigation.setEsimOpenNumber(true); }

 private:
  Parts parts_;
  Segment segment_ = Segment::shop;
  std::optional<std::string> linked_;
  bool listening_ = false;
  Signal changed_;
  Signal::Subscription routerWatch_;
  Signal::Subscription navigationWatch_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class ESimLinkedDestinationModel {
 public:
  static constexpr std::string_view kUnavailable = "This destination isn't available.";

  ESimLinkedDestinationModel(ESimStore& store, std::string id);
  ~ESimLinkedDestinationModel();
  ESimLinkedDestinationModel(const ESimLinkedDestinationModel&) = delete;
  ESimLinkedDestinationModel& operator=(const ESimLinkedDestinationModel&) = delete;

  Signal& changed() { return changed_; }
  const std::string& id() const { return id_; }
  const std::optional<Destination>& dest() const { return dest_; }
  bool failed() const { return failed_; }

  // From the catalogue when it names the id (any case), else from the store; nothing once shown.
  void load();
  void retry();

 private:
  ESimStore& store_;
  std::string id_;
  std::optional<Destination> dest_;
  bool failed_ = false;
  Signal changed_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class ESimNumberModel {
 public:
  static constexpr std::string_view kDestination = "US";
  static constexpr std::string_view kTitle = "Second number";

  struct Parts {
    ESimStore& store;
    // An analytics event with its destination and properties; may be empty.
    std::function<void(std::string name, std::string dest, nlohmann::json props)> track;
  };

  explicit ESimNumberModel(Parts parts);
  ~ESimNumberModel();
  ESimNumberModel(const ESimNumberModel&) = delete;
  ESimNumberModel& operator=(const ESimNumberModel&) = delete;

  Signal& changed() { return changed_; }
  const std::optional<Destination>& dest() const { return dest_; }
  // Shown only while nothing is loaded.
  std::optional<std::string> error() const { return dest_ ? std::nullopt : error_; }
  // Plans whose level is not exactly "data", by days then price, stable; made once per load.
  const std::vector<Plan>& numberPlans() const { return plans_; }
  std::optional<std::int64_t> lowestPrice() const;
  // "From " and the lowest price; none without plans.
  std::optional<std::string> fromText() const;

  // Each appearance: the landing event and a load from the cache.
  void appeared();
  // No guard: overlapping loads each apply their outcome; a failure with a destination is silent.
  void load(bool refresh);

 private:
  Parts parts_;
  std::optional<Destination> dest_;
  std::optional<std::string> error_;
  std::vector<Plan> plans_;
  Signal changed_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace sarn::app::esim
