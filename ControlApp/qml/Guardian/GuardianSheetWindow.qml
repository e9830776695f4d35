import QtQuick
import SarnVPN.Style
import SarnVPN.Shell

// A sheet of the Protection page: modal to its window, at least 560 × 540, the page registry's
// `entry` under a 40-point bar with its title and "Done", which Escape answers too.
ShellWindow {
    id: sheet
    property string entry
    property string heading
    property string doneText: "Done"
    // The entry's page, once made: the host hands it what it shares.
    signal contentLoaded(Item content)
    title: heading
    modality: Qt.WindowModal
    minimumWidth: 560
    minimumHeight: 540
    width: 640
    height: 620

    Shortcut {
        sequence: "Escape"
        onActivated: sheet.close()
    }

    Item {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 40
        StyledText {
            anchors.centerIn: parent
            text: sheet.heading
            textStyle: "headline"
            Accessible.role: Accessible.Heading
        }
        PushButton {
            objectName: "sheetDone"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            prominent: true
            text: sheet.doneText
            onClicked: sheet.close()
        }
    }
    Loader {
        objectName: "sheetContent"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        Component.onCompleted: setSource(Pages.source(sheet.entry), { "pageName": sheet.entry })
        onLoaded: sheet.contentLoaded(item)
    }
}
