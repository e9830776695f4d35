import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Guardian

// The custom list page: a name, an import from a web address or a pasted list, the count of
// domains that will be kept, and Save in the title bar. Leaving by Back keeps nothing.
Rectangle {
    id: page
    objectName: "guardianCustomList"
    property string pageName: "guardianCustomList"
    property var profilesState
    property alias listState: listState
    readonly property string title: listState.label("Custom list")
    // The title bar's action.
    readonly property string actionText: listState.label("Save")
    readonly property bool actionEnabled: listState.canSave
    signal done()
    function action() {
        if (listState.save()) done()
    }

    color: Theme.pageBackground

    GuardianCustomListState { id: listState; profilesState: page.profilesState }

    component Header: StyledText {
        Layout.topMargin: 14
        Layout.leftMargin: 4
        textStyle: "footnote"
        font.weight: Font.DemiBold
        color: Theme.inkMuted
    }
    component Card: Rectangle {
        default property alias content: inner.data
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + 20
        radius: 10
        color: Theme.card
        ColumnLayout {
            id: inner
            x: 14
            y: 10
            width: parent.width - 28
            spacing: 8
        }
    }

    Flickable {
        anchors.fill: parent
        anchors.margins: 20
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 6

            Card {
                GuardianField {
                    objectName: "nameField"
                    Layout.fillWidth: true
                    placeholder: listState.label("Name")
                    text: listState.name
                    onEdited: (t) => listState.name = t
                }
            }

            Header { text: listState.label("Import from a link") }
            Card {
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    GuardianField {
                        objectName: "urlField"
                        Layout.fillWidth: true
                        placeholder: "https://example.com/hosts.txt"
                        accessibleName: listState.label("Import from a link")
                        text: listState.url
                        onEdited: (t) => listState.url = t
                        input.inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
                    }
                    Item {
                        implicitWidth: Math.max(importWord.implicitWidth, 16)
                        implicitHeight: importWord.implicitHeight
                        StyledText {
                            id: importWord
                            objectName: "importButton"
                            anchors.centerIn: parent
                            visible: !listState.importing
                            enabled: listState.canImport
                            text: listState.label("Import")
                            font.weight: Font.DemiBold
                            color: Theme.accentText
                            opacity: enabled ? 1 : 0.4
                            TapHandler { enabled: listState.canImport; onTapped: listState.importFromLink() }
                            Accessible.role: Accessible.Button
                            Accessible.name: text
                            Accessible.onPressAction: if (listState.canImport) listState.importFromLink()
                        }
                        BusySpinner {
                            objectName: "importing"
                            anchors.centerIn: parent
                            busy: listState.importing
                        }
                    }
                }
                StyledText {
                    objectName: "importError"
                    Layout.fillWidth: true
                    visible: listState.importFailed
                    text: listState.label("That address could not be read. Check it and try again.")
                    textStyle: "footnote"
                    color: Theme.orangeOnCard
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                }
            }

            Header { text: listState.label("Or paste a list") }
            Card {
                C.TextArea {
                    id: editor
                    objectName: "editor"
                    Layout.fillWidth: true
                    Layout.minimumHeight: 160
                    text: listState.text
                    onTextChanged: listState.text = text
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.NoWrap
                    color: Theme.ink
                    selectionColor: Theme.accentText
                    font.family: "monospace"
                    font.pixelSize: TextStyles.size("footnote")
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    background: null
                    padding: 0
                    Accessible.name: listState.label("Or paste a list")
                }
            }
            StyledText {
                objectName: "countLine"
                Layout.fillWidth: true
                Layout.leftMargin: 4
                text: listState.countLine
                textStyle: "footnote"
                color: Theme.inkMuted
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }
    }
}
