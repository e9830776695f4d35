/*
 * Tells whether a frame is in view, meaning its bottom lies below 100 and its top above the
 * screen's end; an update returns true only when the answer changes.
 */
#include <sarnvpn/traffic/animation_gate.hpp>

namespace sarn::app {

bool AnimationGate::inViewFor(const Rect& frame, std::optional<double> screenHeight) {
  if (!(frame.maxY() > 100)) return false;
  return screenHeight.value_or(kDefaultScreenHeight) > frame.y;
}

bool AnimationGate::updateInView(const Rect& frame, std::optional<double> screenHeight) {
  const bool now = inViewFor(frame, screenHeight);
  if (now == inView) return false;
  inView = now;
  return true;
}

}  // namespace sarn::app
