import QtQuick
import SarnVPN.Shell
import SarnVPN.Web

// A web sheet presented over another window: modal to it, closed by "Done" or Return.
ShellWindow {
    id: window
    property alias url: sheet.url
    readonly property alias sheet: sheet

    objectName: "webSheetWindow"
    title: sheet.sheetState.host
    modality: Qt.WindowModal
    minimumWidth: 720
    minimumHeight: 620
    width: 860
    height: 760

    WebSheet {
        id: sheet
        anchors.fill: parent
        onDismissed: window.close()
    }
}
