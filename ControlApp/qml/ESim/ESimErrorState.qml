import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// A whole-page failure: the symbol, the caller's message as it is, and "Try again".
Item {
    id: state
    property string message
    property string retryText: "Try again"
    signal retry()
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 420)
        spacing: 14
        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "wifi.exclamationmark"
            size: 40
            color: Theme.secondary
        }
        StyledText {
            objectName: "errorMessage"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            text: state.message
            secondary: true
        }
        PushButton {
            objectName: "errorRetry"
            Layout.alignment: Qt.AlignHCenter
            prominent: true
            horizontalPadding: 28
            text: state.retryText
            onClicked: state.retry()
        }
    }
}
