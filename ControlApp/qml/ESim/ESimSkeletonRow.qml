import QtQuick
import SarnVPN.Style

// A loading row: flag, two text bars and a price bar, pulsing.
ESimShimmer {
    id: row
    implicitHeight: 44
    implicitWidth: 300
    Accessible.ignored: true
    readonly property color fill: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.08)
    Rectangle { x: 0; y: 4; width: 36; height: 36; radius: 10; color: row.fill }
    Rectangle { x: 48; y: 9; width: 140; height: 12; radius: 4; color: row.fill }
    Rectangle { x: 48; y: 27; width: 90; height: 10; radius: 4; color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.06) }
    Rectangle { x: row.width - 50; y: 16; width: 50; height: 12; radius: 4; color: row.fill }
}
