/*
 * Turns a connection state and a time into what a four-ring dial shows: how far the rings are
 * filled, how large its face is, and its colours and shadow. setState(), appear() and the press
 * methods store start times taken from clock_, and the const methods work out values for the time
 * they are given, so that time must be on the same scale as clock_. rings() takes a level as an
 * argument, while isAnimating() and isScaleAnimating() tell whether values still change.
 */
#include <sarnvpn/home/dial_model.hpp>

#include <algorithm>
#include <cmath>

namespace sarn::app {
namespace {

constexpr std::array<double, 4> kTrackLight = {1.0, 0.85, 0.7, 0.55};
constexpr std::array<double, 4> kTrackDark = {0.46, 0.37, 0.28, 0.19};
constexpr std::array<double, 4> kMixLight = {1.0, 0.89, 0.73, 0.58};
constexpr std::array<double, 4> kMixDark = {1.0, 0.91, 0.69, 0.4};
constexpr double kErrorDarkFactor = 2.2;
constexpr double kTrackWidth = 2;
constexpr double kErrorTrackWidth = 2.5;
constexpr double kShadowOpacity = 0.28;

Rgba withAlpha(const Color& c, double a) { return {c.r, c.g, c.b, a}; }

}  // namespace

DialModel::BrandLook DialModel::BrandLook::of(const kit::BrandRuntime& brand) {
  return {brand.navigation(), brand.style(), brand.hasMascot(), brand.markScale()};
}

DialModel::DialModel(Clock clock, BrandLook brand, Color coreGround)
    : clock_(std::move(clock)), brand_(brand), coreGround_(coreGround) {
  press_.start(0, 1, 1);
}

// Disconnected and disconnecting share key 0, so setState() sees no change between them and leaves
// the animations alone.
int DialModel::stateKey(Kind state) {
  switch (state) {
    case Kind::connected: return 1;
    case Kind::connecting: return 2;
    case Kind::error: return 3;
    case Kind::disconnected:
    case Kind::disconnecting: break;
  }
  return 0;
}

// The level counts filled rings from 0 to 4. The 2 for connecting is what shows under reduced
// motion, where level() skips the sweep.
double DialModel::targetLevel(Kind state) {
  if (state == Kind::connected) return 4;
  if (state == Kind::connecting) return 2;
  return 0;
}

// Quadratic ease in and out, clamped to 0 and 1: 0.25 gives 0.125, 0.75 gives 1 - 0.5 * 0.5 / 2 =
// 0.875, and the halves meet at 0.5.
double DialModel::settleEase(double e) {
  if (e <= 0) return 0;
  if (e > 1) return 1;
  if (e < 0.5) return 2 * e * e;
  return 1 - (2 - 2 * e) * (2 - 2 * e) / 2;
}

// Before appear() the state is only stored; no animation starts for a dial that is not on show
// yet.
void DialModel::setState(Kind state) {
  const bool changed = stateKey(state) != stateKey(state_);
  state_ = state;
  if (changed && appeared_) syncAnimations(true);
}

void DialModel::appear() {
  appeared_ = true;
  syncAnimations(false);
}

double DialModel::level(double t) const {
  const double target = targetLevel(state_);
  if (reduceMotion_) return target;
  // The level climbs from 0 towards 4 and starts over: a quarter of kSweepSeconds gives 1, and one
  // and a half periods give 2.
  if (state_ == Kind::connecting && chargeStart_) return std::fmod(t - *chargeStart_, kSweepSeconds) / kSweepSeconds * 4;
  if (!settleStart_) return target;
  return settleFrom_ + settleEase((t - *settleStart_) / kSettleSeconds) * (target - settleFrom_);
}

bool DialModel::isAnimating(double t) const {
  if (reduceMotion_) return false;
  if (state_ == Kind::connecting) return true;
  return settleStart_ && t - *settleStart_ < kSettleSeconds;
}

void DialModel::syncAnimations(bool stateChanged) {
  const double now = clock_();
  const double current = level(now);  // with the new state
  if (state_ == Kind::connecting && !reduceMotion_) {
    chargeStart_ = now;
    settleStart_.reset();
    return;
  }
  chargeStart_.reset();
  // On the call from appear() a dial that is already connected stands at its level without a pop.
  if (!stateChanged) {
    settleStart_.reset();
    return;
  }
  if (!reduceMotion_ && current != targetLevel(state_)) {
    settleFrom_ = current;
    settleStart_ = now;
    if (state_ == Kind::connected) pop(now);
    return;
  }
  settleStart_.reset();
  if (state_ == Kind::connected && !reduceMotion_) pop(now);
}

void DialModel::pop(double now) {
  popStart_ = now;
  // The way back is scheduled ahead, to begin when the growing phase ends. Until then arrival()
  // and isScaleAnimating() go by popStart_ and do not ask this spring.
  popBack_.start(now + kPopSeconds, kPopScale, 1);
}

namespace {
// A spring at rest sits exactly on its target.
double resting(const Spring& s, double t) { return s.settled(t) ? s.target() : s.value(t); }
}  // namespace

// Grows from 1 to kPopScale within kPopSeconds, then follows the spring back. popStart_ stays set
// afterwards, and the settled spring keeps the result at exactly 1.
double DialModel::arrival(double t) const {
  if (!popStart_) return 1;
  const double tau = t - *popStart_;
  if (tau < kPopSeconds) return 1 + (kPopScale - 1) * easeInOut(tau / kPopSeconds);
  return resting(popBack_, t);
}

void DialModel::pressBegin() {
  if (pressed_) return;
  pressed_ = true;
  press_.retarget(clock_(), kPressedScale);
}

void DialModel::pressEnd() {
  pressed_ = false;
  press_.retarget(clock_(), 1);
}

double DialModel::faceScale(double t) const { return resting(press_, t) * arrival(t); }

bool DialModel::isScaleAnimating(double t) const {
  if (!press_.settled(t)) return true;
  if (!popStart_) return false;
  return t - *popStart_ < kPopSeconds || !popBack_.settled(t);
}

double DialModel::trackOpacity(int ring, Appearance scheme) {
  return (scheme == Appearance::dark ? kTrackDark : kTrackLight)[std::size_t(ring)];
}

double DialModel::mixWeight(int ring, Appearance scheme) {
  return (scheme == Appearance::dark ? kMixDark : kMixLight)[std::size_t(ring)];
}

std::array<Color, 4> DialModel::ringColors(Appearance scheme) const {
  std::array<Color, 4> out;
  for (int i = 0; i < 4; ++i) out[std::size_t(i)] = Palette::mix(coreGround_, Palette::dialCrimson, mixWeight(i, scheme));
  return out;
}

Color DialModel::trackColor(Appearance scheme) const {
  const Color background = Palette(brand_.style).appBackground().resolve(scheme);
  const Color toward = scheme == Appearance::dark ? Palette::white : Palette::black;
  return Palette::readable(Palette::dialCrimson, background, toward, 3.0);
}

std::array<DialModel::Ring, 4> DialModel::rings(double R, double level, Appearance scheme) const {
  const double base = 0.535 * R, step = 0.116 * R, half = 0.058 * R;
  const auto colors = ringColors(scheme);
  const Color track = trackColor(scheme);
  std::array<Ring, 4> out;
  // Ring 0 is the innermost, but the result starts with the outermost, so drawing it in order puts
  // smaller rings on top. For R = 100, ring 3 has the outer radius 53.5 + 4 * 11.6 = 99.9 and the
  // track radius 94.1.
  for (int i = 3; i >= 0; --i) {
    Ring& ring = out[std::size_t(3 - i)];
    ring.outerRadius = base + (i + 1) * step;
    ring.trackRadius = ring.outerRadius - half;
    if (state_ == Kind::error) {
      // The error look ignores the level. In the dark scheme ring 0 gets 2.2 * 0.46 = 1.012, cut
      // to 1, and ring 3 gets 0.418.
      const double a = scheme == Appearance::dark ? std::min(1.0, kErrorDarkFactor * trackOpacity(i, scheme)) : 1.0;
      ring.track = withAlpha(Palette::alertCrimson, a);
      ring.trackWidth = kErrorTrackWidth;
      continue;
    }
    if (level > i) {
      const double a = std::clamp(level - i, 0.0, 1.0);
      ring.fill = withAlpha(colors[std::size_t(i)], a);
      // A full ring needs no track. At level 2.5 rings 0 and 1 are fill only, ring 2 has a
      // half-opaque fill plus its track, and ring 3 has the track alone.
      if (a >= 1) continue;
    }
    ring.track = withAlpha(track, trackOpacity(i, scheme));
    ring.trackWidth = kTrackWidth;
  }
  return out;
}

double DialModel::side() const { return brand_.navigation == kit::BrandRuntime::Navigation::tabs ? 240 : 260; }

double DialModel::diskDiameter() const {
  return brand_.navigation == kit::BrandRuntime::Navigation::tabs ? 128.4 : 139.1;
}

DialModel::Shadow DialModel::diskShadow() const {
  if (state_ == Kind::connected) return {10, 0, kShadowOpacity};
  return {6, 3, kShadowOpacity};
}

std::optional<double> DialModel::brandMarkScale() const {
  if (!brand_.hasMascot) return std::nullopt;
  return brand_.markScale;
}

std::string DialModel::accessibilityText(bool usesEnglishUI, const kit::Localizer& texts) const {
  const auto text = [&](const char* english, const char* touch) {
    return usesEnglishUI ? std::string(english) : texts.localized(touch, touch);
  };
  if (state_ == Kind::connecting) return text("Click to cancel", "Tap to cancel");
  if (state_ == Kind::connected) return text("Click to disconnect", "Tap to disconnect");
  return text("Click to connect", "Tap to connect");
}

}  // namespace sarn::app
