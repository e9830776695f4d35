import QtQuick
import SarnVPN.Style
import SarnVPN.Traffic

// Route places, bowed dashed curves and comets over the dotted world map; laid out in the same
// frame and with the same top inset as the map it covers.
Item {
    id: layer
    property var routes: []
    property var dots: []
    property real mapTop: 0
    readonly property bool running: canvas.running
    Accessible.ignored: true

    WorldDotsRoutesItem {
        id: canvas
        objectName: "worldDotsRoutesCanvas"
        anchors.fill: parent
        routes: layer.routes
        dots: layer.dots
        mapTop: layer.mapTop
        reduceMotion: Theme.reduceMotion
        crimson: Theme.crimson
        Accessible.ignored: true
    }
}
