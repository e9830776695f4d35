// The connect dial: four concentric rings around a centre disk. Its ring level (how many rings are
// lit) follows the tunnel's phase: a repeating charging sweep while connecting, all four when
// connected, bare track circles otherwise, alert-coloured tracks after a failure. Also its size by
// brand, the disk's shadow, the mark, press feedback, the arrival pop and the accessibility text.
// Times are seconds on the injected monotonic clock; the view draws what this model says.
#pragma once

#include <sarnvpn/style/palette.hpp>
#include <sarnvpn/style/spring.hpp>
#include <sarnvpn/shell/vpn_state.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace sarn::app {

class DialModel {
 public:
  using Clock = std::function<double()>;
  using Kind = VpnState::Kind;

  struct BrandLook {
    kit::BrandRuntime::Navigation navigation = kit::BrandRuntime::Navigation::drawer;
    BrandStyle style = BrandStyle::classic;
    bool hasMascot = false;
    double markScale = 1;
    static BrandLook of(const kit::BrandRuntime& brand);
  };

  // One ring as drawn: its disc filled at an opacity, its track circle stroked, either or both.
  struct Ring {
    double outerRadius = 0;  // of the disc
    double trackRadius = 0;  // the middle of the ring's band
    std::optional<Rgba> fill;
    std::optional<Rgba> track;
    double trackWidth = 0;
  };
  struct Shadow {
    double radius, dy, opacity;
    friend bool operator==(const Shadow&, const Shadow&) = default;
  };

  static constexpr double kSweepSeconds = 1.5;
  static constexpr double kSettleSeconds = 0.7;
  static constexpr double kPopSeconds = 0.16;
  static constexpr double kPopScale = 1.06;
  static constexpr double kPressedScale = 0.955;

  DialModel(Clock clock, BrandLook brand, Color coreGround = Palette::white);

  // The phase the dial shows; a change of state key runs the animation synchronisation.
  void setState(Kind state);
  Kind state() const { return state_; }
  // The dial came on screen.
  void appear();
  void setReduceMotion(bool on) { reduceMotion_ = on; }
  bool reduceMotion() const { return reduceMotion_; }

  // 0 disconnected and disconnecting, 1 connected, 2 connecting, 3 error.
  static int stateKey(Kind state);
  static double targetLevel(Kind state);
  // The quadratic ease in and out of a settle, for e = elapsed / 0.7.
  static double settleEase(double e);

  double level(double t) const;
  bool isAnimating(double t) const;
  double now() const { return clock_(); }

  // The rings for a square of half-side R, outermost first (index 3 down to 0).
  std::array<Ring, 4> rings(double R, double level, Appearance scheme) const;
  std::array<Color, 4> ringColors(Appearance scheme) const;
  Color trackColor(Appearance scheme) const;
  static double trackOpacity(int ring, Appearance scheme);
  static double mixWeight(int ring, Appearance scheme);

  double side() const;
  double diskDiameter() const;
  Shadow diskShadow() const;
  Color coreGround() const { return coreGround_; }
  // The brand image's square as a fraction of the disk, or none for the symbol.
  std::optional<double> brandMarkScale() const;
  Color symbolColor() const { return state_ == Kind::error ? Palette::alertCrimson : Palette::crimson; }

  // Press feedback and the arrival pop, as the face's scale.
  void pressBegin();
  void pressEnd();
  bool pressed() const { return pressed_; }
  double faceScale(double t) const;
  bool isScaleAnimating(double t) const;
  // Frames are due while the rings or the scale move.
  bool needsFrames(double t) const { return isAnimating(t) || isScaleAnimating(t); }

  // What a click does, for assistive technology.
  std::string accessibilityText(bool usesEnglishUI, const kit::Localizer& texts) const;

 private:
  void syncAnimations(bool stateChanged);
  void pop(double now);
  double arrival(double t) const;

  Clock clock_;
  BrandLook brand_;
  Color coreGround_;
  Kind state_ = Kind::disconnected;
  bool appeared_ = false;
  bool reduceMotion_ = false;
  std::optional<double> chargeStart_, settleStart_;
  double settleFrom_ = 0;
  bool pressed_ = false;
  Spring press_{0.3, 0.55};
  std::optional<double> popStart_;
  Spring popBack_{0.35, 0.55};
};

}  // namespace sarn::app
