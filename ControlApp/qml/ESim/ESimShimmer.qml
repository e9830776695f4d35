import QtQuick

// Pulses its content between full and 45 % opacity, 0.9 s each way, only while it is visible.
Item {
    id: shimmer
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.fill: parent
        SequentialAnimation on opacity {
            objectName: "shimmerPulse"
            running: shimmer.visible && shimmer.Window.window !== null && shimmer.Window.window.visible
            loops: Animation.Infinite
            NumberAnimation { to: 0.45; duration: 900; easing.type: Easing.InOutQuad }
            NumberAnimation { to: 1; duration: 900; easing.type: Easing.InOutQuad }
        }
    }
}
