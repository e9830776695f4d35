// Small types that shared views are written against: haptic feedback generators, which a desktop
// has no use for and which do nothing, and the protection feature's router, which the app
// declares and does not create.
#pragma once

#include <sarnvpn/shell/signal.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace sarn::app {

class UINotificationFeedbackGenerator {
 public:
  enum class FeedbackType { success, warning, error };
  void prepare() {}
  void notificationOccurred(FeedbackType) {}
};

class UIImpactFeedbackGenerator {
 public:
  enum class FeedbackStyle { light, medium, heavy, soft, rigid };
  UIImpactFeedbackGenerator() = default;
  explicit UIImpactFeedbackGenerator(FeedbackStyle) {}
  void prepare() {}
  void impactOccurred() {}
  void impactOccurred(double /*intensity*/) {}
};

class UISelectionFeedbackGenerator {
 public:
  void prepare() {}
  void selectionChanged() {}
};

class ShieldRouter {
 public:
  const std::optional<std::string>& detailHost() const { return detailHost_; }
  void setDetailHost(std::optional<std::string> host) {
    if (host == detailHost_) return;
    detailHost_ = std::move(host);
    changed_.notify();
  }
  std::int64_t homeTick() const { return homeTick_; }
  void setHomeTick(std::int64_t tick) {
    if (tick == homeTick_) return;
    homeTick_ = tick;
    changed_.notify();
  }
  Signal& changed() { return changed_; }

 private:
  std::optional<std::string> detailHost_;
  std::int64_t homeTick_ = 0;
  Signal changed_;
};

}  // namespace sarn::app
