import QtQuick
import SarnVPN.Style

// An app's icon through the "appicon" provider, else the painted "terminal" tile (inset 0.2 of
// the size, corners 0.22 of it, the secondary colour at 12 %).
Item {
    id: icon
    property real size: 28
    property string reference
    width: size
    height: size

    Image {
        id: picture
        objectName: "appIconImage"
        anchors.fill: parent
        visible: status === Image.Ready
        source: icon.reference !== "" ? "image://appicon/" + encodeURIComponent(icon.reference) : ""
        sourceSize: Qt.size(icon.size * 2, icon.size * 2)
        asynchronous: true
        smooth: true
    }
    Rectangle {
        objectName: "appIconTile"
        anchors.fill: parent
        visible: picture.status !== Image.Ready
        radius: 0.22 * icon.size
        color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.12)
        Symbol {
            anchors.fill: parent
            anchors.margins: 0.2 * icon.size
            name: "terminal"
            size: 0.6 * icon.size
            color: Theme.secondary
            Accessible.ignored: true
        }
    }
}
