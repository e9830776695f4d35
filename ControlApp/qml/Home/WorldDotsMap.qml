import QtQuick

// The dotted world map behind the dial. Its dot data comes with the traffic views; until then it
// has the map's proportions and draws nothing.
Item {
    property color tint
    property bool reveal: false
    property real dotScale: 1
    property real mapTop: 0  // where the dots start, in points down
    // Width over height of the map; the shared dot data's own once it exists.
    readonly property real aspect: 1.2135
    Accessible.ignored: true
}
