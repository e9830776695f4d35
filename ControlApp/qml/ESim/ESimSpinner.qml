import QtQuick
import SarnVPN.Style

// An indeterminate progress indicator drawn with plain items (the software renderer draws it):
// eight dots fading round a circle, turning only while `running`.
Item {
    id: spinner
    property bool running: true
    property color color: Theme.secondary
    implicitWidth: 20
    implicitHeight: 20
    Accessible.role: Accessible.Indicator
    Item {
        id: dots
        anchors.fill: parent
        Repeater {
            model: 8
            Rectangle {
                readonly property real angle: index * Math.PI / 4
                width: spinner.width * 0.18
                height: width
                radius: width / 2
                color: spinner.color
                opacity: 0.2 + 0.8 * index / 7
                x: spinner.width / 2 + Math.sin(angle) * (spinner.width / 2 - width / 2) - width / 2
                y: spinner.height / 2 - Math.cos(angle) * (spinner.height / 2 - width / 2) - width / 2
            }
        }
        RotationAnimator on rotation {
            running: spinner.running && spinner.visible
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
        }
    }
}
