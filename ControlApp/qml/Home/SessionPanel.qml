import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// The session panel beside the rings while connected: connected time, rates, totals and today's
// blocked count. One 1 Hz timer advances the connected time while the panel shows.
Item {
    id: panel
    objectName: "sessionPanel"
    property var home

    implicitWidth: home ? home.panelWidth : 260
    implicitHeight: layout.implicitHeight + 32

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Theme.card
    }
    ColumnLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14
        StyledText {
            text: panel.home ? panel.home.sessionTitle : ""
            textStyle: "headline"
            Accessible.role: Accessible.Heading
        }
        Repeater {
            model: panel.home ? panel.home.sessionRows : null
            delegate: RowLayout {
                id: sessionRow
                required property string symbol
                required property string label
                required property string value
                required property bool clock
                objectName: "sessionRow." + symbol
                Layout.fillWidth: true
                spacing: 10
                Symbol {
                    Layout.preferredWidth: 18
                    name: sessionRow.symbol
                    size: 15
                    color: Theme.secondary
                    Accessible.ignored: true
                }
                // Label and value share the row: the value keeps its width and the label takes
                // what is left, eliding first; only a value wider than the row elides too.
                readonly property real valueRoom: Math.max(0, width - 18 - 24 - 2 * spacing)
                StyledText {
                    objectName: "label"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 24
                    Layout.preferredWidth: 24
                    text: sessionRow.label
                    textStyle: "callout"
                    secondary: true
                }
                StyledText {
                    objectName: "value"
                    Layout.minimumWidth: Math.min(implicitWidth, sessionRow.valueRoom)
                    Layout.maximumWidth: sessionRow.valueRoom
                    text: sessionRow.clock ? elapsed.text : sessionRow.value
                    textStyle: "callout"
                    font.weight: Font.Medium
                    horizontalAlignment: Text.AlignRight
                }
            }
        }
    }
    QtObject {
        id: elapsed
        property string text: panel.home ? panel.home.clockText() : ""
    }
    Timer {
        objectName: "clockTimer"
        interval: 1000
        repeat: true
        running: panel.visible && panel.home !== undefined && panel.home.hasClock
        onTriggered: elapsed.text = panel.home.clockText()
    }
    Connections {
        target: panel.home
        function onSessionChanged() { elapsed.text = panel.home.clockText() }
    }
}
