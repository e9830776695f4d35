// When a decorative view may animate: only while it is on screen, within the main screen's height,
// in an active scene and with motion allowed; at most 30 frames a second in low-power mode.
#pragma once

#include <sarnvpn/traffic/geometry.hpp>

#include <optional>

namespace sarn::app {

class AnimationGate {
 public:
  static constexpr int kFrameMs = 16;
  static constexpr int kLowPowerFrameMs = 33;
  // Used when there is no screen to measure.
  static constexpr double kDefaultScreenHeight = 900;

  bool onScreen = false;
  bool inView = true;
  bool active = true;
  bool reduceMotion = false;
  bool lowPower = false;
  bool animated = true;

  // The still frame (time -1) replaces the timeline.
  bool still() const { return reduceMotion || !animated; }
  bool running() const { return !still() && onScreen && inView && active; }
  // The smallest time between frames in seconds: 1/30 in low-power mode, else none (every frame).
  double minimumInterval() const { return lowPower ? 1.0 / 30 : 0; }
  int frameMs() const { return lowPower ? kLowPowerFrameMs : kFrameMs; }

  // Whether a frame (in the screen's coordinates) counts as in view: its bottom edge lies below
  // 100 points and its top above the screen's height.
  static bool inViewFor(const Rect& frame, std::optional<double> screenHeight);
  // Writes `inView` only when it differs; true when it changed.
  bool updateInView(const Rect& frame, std::optional<double> screenHeight);
};

}  // namespace sarn::app
