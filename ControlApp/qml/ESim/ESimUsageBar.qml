import QtQuick
import SarnVPN.Style

// What is left of an allowance: a track and a fill of at least 6 px (an empty allowance still shows
// a dot), orange below 15 %. The caller passes 0…1; nothing is clamped.
Item {
    id: bar
    property real fractionLeft: 1
    property color tint: Theme.brand
    readonly property bool low: fractionLeft < 0.15
    implicitHeight: 6
    implicitWidth: 200
    Accessible.ignored: true
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.10)
    }
    Rectangle {
        objectName: "usageFill"
        height: parent.height
        width: Math.max(6, bar.width * bar.fractionLeft)
        radius: height / 2
        color: bar.low ? Theme.orange : bar.tint
    }
}
