import QtQuick
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Web

// A web page in a sheet. The page opens in the user's browser: the first time the sheet is on
// screen it hands its address over, once, and shows that address. A bar above holds the host,
// "Open in Browser" (the sheet's own address, whatever was followed since) and "Done", the
// default action, which Return triggers too.
FocusScope {
    id: sheet
    property string url
    readonly property alias sheetState: sheetState
    signal dismissed()

    objectName: "webSheet"
    implicitWidth: 860
    implicitHeight: 760
    focus: true

    WebSheetState {
        id: sheetState
        url: sheet.url
    }

    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible
    onOnScreenChanged: if (onScreen) sheetState.appeared()
    Component.onCompleted: if (onScreen) sheetState.appeared()

    Keys.onReturnPressed: sheet.dismissed()
    Keys.onEnterPressed: sheet.dismissed()

    Rectangle {
        anchors.fill: parent
        color: Theme.appBackground
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 10
            spacing: 8
            StyledText {
                objectName: "host"
                Layout.fillWidth: true
                text: sheetState.host
                textStyle: "callout"
                secondary: true
                maximumLineCount: 1
            }
            PushButton {
                objectName: "openInBrowser"
                text: WebLinks.text("Open in Browser")
                onClicked: sheetState.openInBrowser()
            }
            PushButton {
                objectName: "done"
                prominent: true
                text: WebLinks.text("Done")
                onClicked: sheet.dismissed()
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.3)
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                anchors.centerIn: parent
                width: Math.min(parent.width - 80, 560)
                spacing: 12
                Symbol {
                    Layout.alignment: Qt.AlignHCenter
                    name: "safari"
                    size: 40
                    color: Theme.secondary
                }
                TextEdit {
                    objectName: "address"
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.WrapAnywhere
                    horizontalAlignment: TextEdit.AlignHCenter
                    text: sheetState.url
                    color: Theme.ink
                    selectionColor: Theme.windowTint
                    selectedTextColor: Theme.dark ? Theme.appBackground : "white"
                    font.pixelSize: TextStyles.size("body")
                }
            }
        }
    }
}
