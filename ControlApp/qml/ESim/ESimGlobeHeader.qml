import QtQuick
import SarnVPN.Style
import SarnVPN.Traffic

// The market's title beside the travel globe: 180 high, the globe (236 square, shifted right and
// down, fading out towards the bottom) at the trailing edge. The globe stands still: the page
// draws nothing while the user does nothing.
Item {
    id: header
    property string title
    property var dots: []
    property var routes: []
    implicitHeight: 180
    clip: true

    Item {
        objectName: "globeSlot"
        width: 236
        height: 236
        x: header.width - width + 52
        y: 34
        TravelGlobe {
            objectName: "globe"
            anchors.fill: parent
            dots: header.dots.length > 0 ? header.dots : countryHubs
            routes: header.routes
            period: 12
            animated: false
            lineOpacity: 0.22
        }
    }
    // The fade towards the bottom: the page's colour over the globe from 62 % of the height down.
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.62; color: Qt.rgba(Theme.pageBackground.r, Theme.pageBackground.g, Theme.pageBackground.b, 0) }
            GradientStop { position: 1; color: Theme.pageBackground }
        }
    }
    StyledText {
        objectName: "globeTitle"
        x: 4
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(210, header.width - 8)
        text: header.title
        textStyle: "largeTitle"
        font.weight: Font.Bold
        wrapMode: Text.Wrap
        maximumLineCount: 3
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: Math.round(TextStyles.size("largeTitle") * 0.7)
        Accessible.role: Accessible.Heading
    }
}
