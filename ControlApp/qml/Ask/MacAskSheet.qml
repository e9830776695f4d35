import QtQuick
import SarnVPN.Style
import SarnVPN.Ask

// What pages present when the user wants to ask about this computer's traffic: the conversation
// with the on-device model, or the standard answer under a note that says why not. The choice is
// made once, as the sheet is built.
Item {
    id: sheet
    objectName: "macAskSheet"
    property string pageName: "ask"
    property bool forceFallback: false
    // Kept for the presenting page; the content does not depend on it.
    property bool sample: false
    readonly property alias sheetState: st
    readonly property int minimumWidth: content.item ? content.item.minimumWidth : 560
    readonly property int minimumHeight: content.item ? content.item.minimumHeight : 560
    implicitWidth: minimumWidth
    implicitHeight: minimumHeight

    AskSheetState {
        id: st
        forceFallback: sheet.forceFallback
    }

    Loader {
        id: content
        objectName: "askSheetContent"
        anchors.fill: parent
        focus: true
        sourceComponent: st.showsView ? view : fallbackView
    }
    Component {
        id: view
        MacAskView {}
    }
    Component {
        id: fallbackView
        MacAskFallback {
            note: st.note
        }
    }
}
