import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Settings

// The Diagnostics tab: the tunnel's log, read each time the tab is shown and on Refresh, as plain
// selectable text; Copy puts the text on the clipboard.
Item {
    id: page
    objectName: "diagnosticsSettings"
    readonly property alias diagnostics: diagnostics

    onVisibleChanged: if (visible) diagnostics.loadLog()

    DiagnosticsState { id: diagnostics }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            StyledText {
                Layout.fillWidth: true
                text: diagnostics.text("Tunnel log")
                textStyle: "headline"
            }
            PushButton {
                objectName: "refresh"
                text: diagnostics.text("Refresh")
                onClicked: diagnostics.loadLog()
            }
            PushButton {
                objectName: "copy"
                text: diagnostics.text("Copy")
                onClicked: diagnostics.copyLog()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 6
            color: Theme.card
            border.width: 1
            border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.25)

            Flickable {
                id: scroller
                anchors.fill: parent
                anchors.margins: 1
                contentWidth: width
                contentHeight: log.implicitHeight + 16
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                // No thumb over an empty or short log.
                ScrollBar.vertical: PageScrollBar { objectName: "logScrollBar" }

                TextEdit {
                    id: log
                    objectName: "logText"
                    x: 8
                    y: 8
                    width: scroller.width - 24
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    text: diagnostics.displayText
                    color: Theme.ink
                    selectionColor: Theme.windowTint
                    selectedTextColor: Theme.dark ? Theme.appBackground : "white"
                    font.family: "monospace"
                    font.pixelSize: TextStyles.size("caption")
                }
            }
        }
    }
}
