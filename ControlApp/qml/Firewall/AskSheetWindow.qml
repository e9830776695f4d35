import QtQuick
import SarnVPN.Shell

// The assistant's sheet over the window that presents it: modal to it, its content the page
// registry's "ask" entry.
ShellWindow {
    id: window
    objectName: "askSheetWindow"
    title: Shell.displayName
    modality: Qt.WindowModal
    minimumWidth: 520
    minimumHeight: 480
    width: 640
    height: 600

    Loader {
        objectName: "askSheetContent"
        anchors.fill: parent
        source: Pages.source("ask")
        onLoaded: if (item.pageName !== undefined) item.pageName = "ask"
    }
}
