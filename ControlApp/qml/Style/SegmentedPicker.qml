import QtQuick
import QtQuick.Templates as T
import SarnVPN.Style

// A row of segments, one chosen: `options` [{value, title}], `value` the chosen one.
Rectangle {
    id: picker
    property var options: []
    property string value
    signal picked(string value)

    implicitWidth: row.implicitWidth + 4
    implicitHeight: 26
    radius: 7
    color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.16)

    Row {
        id: row
        x: 2
        y: 2
        spacing: 2
        Repeater {
            model: picker.options
            delegate: T.AbstractButton {
                id: segment
                required property var modelData
                readonly property bool chosen: picker.value === modelData.value
                objectName: "segment." + modelData.value
                width: Math.max(64, caption.implicitWidth + 20)
                height: picker.height - 4
                onClicked: if (!chosen) picker.picked(modelData.value)

                Rectangle {
                    anchors.fill: parent
                    radius: 5
                    color: segment.chosen ? Theme.card : "transparent"
                    border.width: segment.chosen ? 1 : 0
                    border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.3)
                }
                StyledText {
                    id: caption
                    anchors.centerIn: parent
                    text: segment.modelData.title
                    textStyle: "callout"
                    font.weight: segment.chosen ? Font.DemiBold : Font.Normal
                }
            }
        }
    }
}
