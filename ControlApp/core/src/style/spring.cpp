#include <sarnvpn/style/spring.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sarn::app {
namespace {
constexpr double kStep = 0.016;  // Qt Quick's spring step
}

Spring::Spring(double response, double dampingFraction)
    : omega_(response > 0 ? 2 * std::numbers::pi / response : 0), zeta_(std::max(0.0, dampingFraction)) {}

void Spring::start(double start, double from, double to, double velocity) {
  start_ = start;
  from_ = from;
  to_ = to;
  v0_ = velocity;
}

void Spring::retarget(double t, double to) {
  const double x = value(t), v = velocity(t);
  start(t, x, to, v);
}

// The displacement x(τ) = value − target solves x'' + 2ζωx' + ω²x = 0 with x(0) = from − to, x'(0) = v0.
double Spring::value(double t) const {
  if (omega_ <= 0) return to_;
  const double tau = std::max(0.0, t - start_);
  const double x0 = from_ - to_, w = omega_, z = zeta_;
  double x;
  if (z < 1) {
    const double wd = w * std::sqrt(1 - z * z);
    x = std::exp(-z * w * tau) * (x0 * std::cos(wd * tau) + (v0_ + z * w * x0) / wd * std::sin(wd * tau));
  } else if (z == 1) {
    x = std::exp(-w * tau) * (x0 + (v0_ + w * x0) * tau);
  } else {
    const double s = w * std::sqrt(z * z - 1);
    const double r1 = -z * w + s, r2 = -z * w - s;
    const double c2 = (v0_ - r1 * x0) / (r2 - r1), c1 = x0 - c2;
    x = c1 * std::exp(r1 * tau) + c2 * std::exp(r2 * tau);
  }
  return to_ + x;
}

double Spring::velocity(double t) const {
  if (omega_ <= 0) return 0;
  // Central difference: exact enough for handing motion over to a new target.
  constexpr double h = 1e-5;
  const double tau = std::max(0.0, t - start_);
  if (tau < h) return v0_;
  return (value(t + h) - value(t - h)) / (2 * h);
}

bool Spring::settled(double t, double tolerance) const {
  if (omega_ <= 0) return true;
  return std::abs(value(t) - to_) < tolerance && std::abs(velocity(t)) < tolerance * omega_;
}

// Qt's step maps (displacement, velocity) by a matrix of determinant 1 − damping and trace
// 2 − 0.016·spring − damping; choosing both so its eigenvalues are e^(λ·0.016) for the oscillator's
// roots λ makes Qt's positions every 16 ms follow this spring's curve.
double Spring::qtDamping() const { return 1 - std::exp(-2 * zeta_ * omega_ * kStep); }

double Spring::qtSpring() const {
  const double decay = std::exp(-zeta_ * omega_ * kStep);
  double eigenSum;
  if (zeta_ < 1) eigenSum = 2 * decay * std::cos(omega_ * std::sqrt(1 - zeta_ * zeta_) * kStep);
  else eigenSum = 2 * decay * std::cosh(omega_ * std::sqrt(zeta_ * zeta_ - 1) * kStep);
  return (2 - qtDamping() - eigenSum) / kStep;
}

double easeInOut(double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  constexpr double x1 = 0.42, x2 = 0.58;  // y1 = 0, y2 = 1
  const auto bx = [](double s) { return 3 * (1 - s) * (1 - s) * s * x1 + 3 * (1 - s) * s * s * x2 + s * s * s; };
  // bx is increasing on 0…1: bisection finds the curve parameter of x.
  double lo = 0, hi = 1, s = x;
  for (int i = 0; i < 60; ++i) {
    s = (lo + hi) / 2;
    (bx(s) < x ? lo : hi) = s;
  }
  return 3 * (1 - s) * s * s + s * s * s;
}

}  // namespace sarn::app
