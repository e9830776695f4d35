import QtQuick
import SarnVPN.Style

// The market's title beside the globe's place: 180 high, the globe (236 square, shifted right and
// down, fading out towards the bottom) at the trailing edge. The slot stays empty until the
// traffic views' globe is there to fill it.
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
