// The desktop's named system colours as they are, before `Palette::named` adjusts them for
// contrast on cards: for marks drawn on their own (bars, legend squares), not text or outlines.
// Kept out of palette.hpp so that a change here rebuilds only its few users.
#pragma once

#include <sarnvpn/style/palette.hpp>

namespace sarn::app {

Dynamic<Color> systemColor(NamedColor c);

}  // namespace sarn::app
