import QtQuick
import SarnVPN.Style
import SarnVPN.Traffic

// The slowly turning travel globe: hubs, grid and arcs with comets. Decorative: hidden from
// accessibility; animates only while it can be seen.
Item {
    id: globe
    property var dots: []
    property var routes: []
    property real period: 12
    property bool animated: true
    property real lineOpacity: 0.22
    readonly property var countryHubs: canvas.countryHubs
    readonly property bool running: canvas.running
    Accessible.ignored: true

    TravelGlobeItem {
        id: canvas
        objectName: "travelGlobeCanvas"
        anchors.fill: parent
        dots: globe.dots
        routes: globe.routes
        period: globe.period
        animated: globe.animated
        lineOpacity: globe.lineOpacity
        reduceMotion: Theme.reduceMotion
        dark: Theme.dark
        ink: Theme.ink
        crimson: Theme.crimson
        Accessible.ignored: true
    }
}
