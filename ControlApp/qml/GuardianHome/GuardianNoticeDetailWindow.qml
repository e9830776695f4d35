import QtQuick
import SarnVPN.Shell
import SarnVPN.GuardianHome

// The notice detail as a sheet over the window that presents it: modal to it, closed by "Done".
ShellWindow {
    id: window
    property alias card: detail.card
    property alias index: detail.index
    readonly property alias detail: detail

    objectName: "noticeDetailWindow"
    title: detail.detailState.title
    modality: Qt.WindowModal
    minimumWidth: 520
    minimumHeight: 560
    width: 520
    height: 560

    GuardianNoticeDetail {
        id: detail
        anchors.fill: parent
        onDismissed: window.close()
    }
}
