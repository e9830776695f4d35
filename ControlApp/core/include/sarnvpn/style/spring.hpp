// Motion curves of the app's animations, on seconds: a damped spring given as a response (the
// period of the undamped oscillation) and a damping fraction, and the standard ease-in-out curve.
#pragma once

namespace sarn::app {

class Spring {
 public:
  // ω = 2π / response, ζ = dampingFraction; a response of 0 or less jumps to the target.
  Spring(double response, double dampingFraction);

  // Starts a motion at time `start` from `from` with `velocity` (units per second) toward `to`.
  void start(double start, double from, double to, double velocity = 0);
  // Moves the target at time t, keeping the value and velocity reached so far.
  void retarget(double t, double to);

  double value(double t) const;
  double velocity(double t) const;
  double target() const { return to_; }
  // At rest: within `tolerance` of the target and nearly still.
  bool settled(double t, double tolerance = 0.0005) const;

  // The same spring for Qt Quick's SpringAnimation, which steps v += spring·Δ − damping·v and
  // x += v·0.016 every 16 ms (Δ = target − x).
  double qtSpring() const;
  double qtDamping() const;

 private:
  double omega_, zeta_;
  double start_ = 0, from_ = 0, to_ = 0, v0_ = 0;
};

// The ease-in-out timing curve: a cubic Bézier through (0.42, 0) and (0.58, 1), for x in 0…1.
double easeInOut(double x);

}  // namespace sarn::app
