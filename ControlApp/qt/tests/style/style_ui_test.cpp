// The shared view styles drawn for real: a list page and the two kinds of action button, in both
// appearances and brand styles.
#include "ui_harness.hpp"

#include <sarnvpn/style/view_styles.hpp>

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

namespace sarn::app {
namespace {

using testing::ShellFixture;
using testing::find;
using testing::rgb;
using testing::saveScreenshot;
using testing::waitFor;

// Renders a small gallery page with the shell's own QML engine and compares pixels of a single
// grab with colours computed by the C++ style code, for two brand styles in light and dark. Brand
// and theme are settled before the page is created. The checks find items by the object names
// given here and rely on the window size, row height and spacing, so the QML and the probe points
// have to change together.
constexpr const char* kGallery = R"qml(
import QtQuick
import SarnVPN.Style

Window {
    width: 480
    height: 420
    color: "magenta"  // anything the page leaves undrawn shows up
    InsetListPage {
        objectName: "page"
        anchors.fill: parent
        model: ["Ad lists", "Countries and regions", "Custom list"]
        spacing: 8
        delegate: Rectangle {
            objectName: "row" + index
            width: ListView.view.width
            height: 44
            radius: 10
            color: Theme.card
            StyledText {
                anchors.verticalCenter: parent.verticalCenter
                x: 14
                text: modelData
            }
        }
        footer: Column {  // one above the other, so both labels sit at the same x
            spacing: 8
            topPadding: 16
            GlassButton { objectName: "plainButton"; text: "Scan now" }
            GlassButton { objectName: "prominentButton"; text: "Scan now"; prominent: true }
        }
    }
}
)qml";

TEST(ViewStylesUi, ListPageAndButtonsInEveryStyleAndAppearance) {
  for (const char* style : {"classic", "rings"}) {
    for (const bool dark : {false, true}) {
      const std::string name = std::string("gallery-") + style + (dark ? "-dark" : "-light");
      SCOPED_TRACE(name);
      ShellFixture shell(ShellFixture::Keys{{"BrandStyle", style}});
      if (dark) shell.writeSetting("theme", "dark");
      // Light passes write no setting and rely on the default look, so this normally holds at
      // once; dark passes wait for the store's change to arrive.
      ASSERT_TRUE(waitFor([&] { return shell.context().appearance().dark() == dark; }));
      QQmlComponent component(&shell.scenes().engine());
      // The QML comes from the string; the URL only serves as its base address and in error
      // messages, so no such file has to exist.
      component.setData(kGallery, QUrl::fromLocalFile(QString::fromStdString((shell.sharedDirectory() / "gallery.qml").string())));
      // The caller owns the created root. Being declared after the shell and the component, it is
      // destroyed before them, and so before the engine it runs on.
      std::unique_ptr<QObject> made(component.create());
      ASSERT_TRUE(made) << component.errorString().toStdString();
      auto* window = qobject_cast<QQuickWindow*>(made.get());
      ASSERT_NE(window, nullptr);
      window->show();
      ASSERT_TRUE(waitFor([&] { return window->isExposed(); }));
      const QImage image = saveScreenshot(window, "styles", name);

      const BrandStyle brandStyle = std::string(style) == "rings" ? BrandStyle::rings : BrandStyle::classic;
      const auto background = pageBackground(brandStyle, dark ? Appearance::dark : Appearance::light).rounded255();
      // The page background reaches every edge; the list adds none of its own between the rows.
      for (QPoint p : {QPoint(0, 0), QPoint(479, 0), QPoint(0, 419), QPoint(479, 419), QPoint(240, 2)})
        EXPECT_EQ(rgb(image.pixelColor(p)), background) << p.x() << "," << p.y();
      auto* row0 = find<QQuickItem>(window, "row0");
      auto* row1 = find<QQuickItem>(window, "row1");
      ASSERT_TRUE(row0 && row1);
      // Rows are 44 high with a spacing of 8, so 4 below the bottom edge (y = 48 in the row's own
      // coordinates) is the middle of the gap.
      const QPointF gap = row0->mapToScene(QPointF(row0->width() / 2, row0->height() + 4));
      EXPECT_EQ(rgb(image.pixelColor(gap.toPoint())), background) << "between rows";
      // Six pixels in from the right edge at half height, clear of the rounded corners and of the
      // label that starts at x = 14.
      const QPointF inRow = row1->mapToScene(QPointF(row1->width() - 6, row1->height() / 2));
      EXPECT_EQ(rgb(image.pixelColor(inRow.toPoint())), Palette(brandStyle).card().resolve(dark ? Appearance::dark : Appearance::light).rounded255())
          << "rows keep their own background";

      // No glass here: a prominent button looks exactly like a plain one, untinted.
      auto* plain = find<QQuickItem>(window, "plainButton");
      auto* prominent = find<QQuickItem>(window, "prominentButton");
      ASSERT_TRUE(plain && prominent);
      // Sizes are compared first, so that a difference between the crops below can only come from
      // what is drawn.
      ASSERT_EQ(plain->size(), prominent->size());
      // Cuts an item's rectangle out of the grab, taking one scene unit as one image pixel.
      const auto crop = [&](QQuickItem* item) {
        return image.copy(item->mapRectToScene(QRectF(QPointF(0, 0), item->size())).toRect());
      };
      // Equality alone would also hold if both buttons were tinted, which is why the crop is then
      // scanned for the brand colour.
      EXPECT_EQ(crop(plain), crop(prominent));
      bool brandPixel = false;
      const QImage button = crop(prominent);
      for (int y = 0; y < button.height(); ++y)
        for (int x = 0; x < button.width(); ++x)
          if (rgb(button.pixelColor(x, y)) == Palette::brand.rounded255()) brandPixel = true;
      EXPECT_FALSE(brandPixel) << "a prominent button is not tinted with the brand colour";
    }
  }
}

}  // namespace
}  // namespace sarn::app
