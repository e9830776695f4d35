import QtQuick
import SarnVPN.Style
import SarnVPN.Traffic

// The dotted world map behind the dial: the land of the app's dot resource in eight column bands,
// revealed from the left when asked. Decorative: hidden from accessibility.
Item {
    id: map
    property color tint
    property bool reveal: false
    property real dotScale: 1
    property real mapTop: 0  // where the dots start, in points down
    // Width over height of the map: the dot resource's own, 1.2135 without it.
    readonly property real aspect: dots.aspect
    Accessible.ignored: true

    WorldDotsItem {
        id: dots
        objectName: "worldDotsCanvas"
        anchors.fill: parent
        tint: map.tint
        reveal: map.reveal
        dotScale: map.dotScale
        mapTop: map.mapTop
        reduceMotion: Theme.reduceMotion
        Accessible.ignored: true
    }
}
