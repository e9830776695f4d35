import QtQuick
import SarnVPN.Shell

// The assistant's sheet over the window that presents it: modal to it, its content the page
// registry's "ask" entry, at least as large as that content asks.
ShellWindow {
    id: window
    objectName: "askSheetWindow"
    // Chosen by the presenting page and handed to the content as it is made.
    property bool forceFallback: false
    property bool sample: false
    title: Shell.displayName
    modality: Qt.WindowModal
    minimumWidth: content.item && content.item.minimumWidth !== undefined ? content.item.minimumWidth : 520
    minimumHeight: content.item && content.item.minimumHeight !== undefined ? content.item.minimumHeight : 480
    width: Math.max(640, minimumWidth)
    height: Math.max(600, minimumHeight)

    Loader {
        id: content
        objectName: "askSheetContent"
        anchors.fill: parent
        focus: true
        Component.onCompleted: setSource(Pages.source("ask"),
                                         {"forceFallback": window.forceFallback, "sample": window.sample})
        onLoaded: if (item.pageName !== undefined) item.pageName = "ask"
    }
}
