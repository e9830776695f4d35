import QtQuick
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Settings
import SarnVPN.Guardian

// The rules page: the protection switch, the categories, "Always allow" and "Always block". Every
// row comes from the page's state; this file only draws them.
InsetListPage {
    id: view
    objectName: "guardianRules"
    property string pageName: "guardianRules"
    // The settings tab hands in the stored mask of switched-off categories.
    property alias offMask: rulesState.offMask
    property alias rulesState: rulesState

    GuardianRulesState { id: rulesState }

    Accessible.name: rulesState.text("Rules")
    spacing: 0
    model: rulesState.rows

    delegate: Item {
        id: rowItem
        required property var modelData
        required property int index
        readonly property string kind: modelData.kind
        readonly property bool carded: kind !== "header" && kind !== "footer"
        readonly property string position: modelData.position || "only"
        width: ListView.view.width
        implicitHeight: loader.implicitHeight + (carded ? 20 : 0)

        // The card behind the rows of one section: rounded at its first and last row only.
        Rectangle {
            visible: rowItem.carded
            anchors.fill: parent
            anchors.topMargin: rowItem.position === "middle" || rowItem.position === "last" ? -10 : 0
            anchors.bottomMargin: rowItem.position === "middle" || rowItem.position === "first" ? -10 : 0
            radius: 10
            color: Theme.card
            z: -1
        }
        Rectangle {
            visible: rowItem.carded && (rowItem.position === "middle" || rowItem.position === "last")
            x: 14
            width: parent.width - 14
            height: 1
            color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.2)
        }
        Loader {
            id: loader
            x: rowItem.carded ? 14 : 4
            y: rowItem.carded ? 10 : 0
            width: parent.width - 2 * x
            sourceComponent: {
                switch (rowItem.kind) {
                case "header": return headerRow
                case "protection": return protectionRow
                case "footer": return footerRow
                case "category": return categoryRow
                case "note": return noteRow
                case "host": return hostRow
                case "add": return addRow
                }
                return null
            }
            property var row: rowItem.modelData
        }
    }

    Component {
        id: headerRow
        StyledText {
            topPadding: 18
            bottomPadding: 6
            text: row.text
            textStyle: "footnote"
            font.weight: Font.DemiBold
            color: Theme.inkMuted
        }
    }
    Component {
        id: protectionRow
        RowLayout {
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                StyledText {
                    Layout.fillWidth: true
                    text: row.text
                    textStyle: "body"
                    font.weight: Font.DemiBold
                }
                StyledText {
                    Layout.fillWidth: true
                    text: row.caption
                    textStyle: "footnote"
                    color: Theme.inkMuted
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                }
            }
            SettingsToggle {
                objectName: "protectionSwitch"
                Layout.fillWidth: false
                on: row.on
                tint: Theme.crimson
                Accessible.name: row.text
                onFlipped: (on) => rulesState.setProtection(on)
            }
        }
    }
    Component {
        id: footerRow
        ColumnLayout {
            objectName: "rulesFooter"
            spacing: 4
            Repeater {
                model: row.lines
                StyledText {
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    Layout.topMargin: index === 0 ? 6 : 0
                    text: modelData
                    textStyle: "footnote"
                    color: Theme.inkMuted
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                }
            }
        }
    }
    Component {
        id: categoryRow
        SettingsToggle {
            objectName: "category." + row.key
            text: row.text
            on: row.on
            tint: Theme.crimson
            onFlipped: (on) => rulesState.setCategory(row.key, on)
        }
    }
    Component {
        id: noteRow
        StyledText {
            objectName: "allowEmpty"
            text: row.text
            textStyle: "footnote"
            color: Theme.inkMuted
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
    }
    Component {
        id: hostRow
        RowLayout {
            spacing: 8
            StyledText {
                objectName: "host." + row.host
                Layout.fillWidth: true
                text: row.host
                maximumLineCount: 1
                elide: Text.ElideMiddle
            }
            Symbol {
                objectName: "remove." + row.host
                name: "xmark.circle.fill"
                size: 16
                color: Theme.inkMuted
                TapHandler { onTapped: rulesState.remove(row.host) }
                Accessible.role: Accessible.Button
                Accessible.name: rulesState.text("Remove ") + row.host
                Accessible.onPressAction: rulesState.remove(row.host)
            }
        }
    }
    Component {
        id: addRow
        RowLayout {
            spacing: 8
            Item {
                Layout.fillWidth: true
                implicitHeight: field.implicitHeight + 8
                TextInput {
                    id: field
                    objectName: "addField"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: rulesState.newDeny
                    onTextEdited: rulesState.newDeny = text
                    color: Theme.ink
                    selectionColor: Theme.accentText
                    font.pixelSize: TextStyles.size("body")
                    clip: true
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
                    // Return adds nothing: only the button does.
                    Keys.onReturnPressed: (event) => event.accepted = true
                    Keys.onEnterPressed: (event) => event.accepted = true
                    Accessible.role: Accessible.EditableText
                    Accessible.name: rulesState.text("Always block")
                }
                StyledText {
                    anchors.fill: field
                    visible: field.text === ""
                    text: "example.com"
                    color: Theme.inkMuted
                    Accessible.ignored: true
                }
            }
            GlassButton {
                objectName: "addButton"
                prominent: false
                enabled: rulesState.canAdd
                text: row.text
                contentItem: StyledText {
                    text: row.text
                    textStyle: "subheadline"
                    font.weight: Font.DemiBold
                    color: Theme.accentText
                    opacity: parent.enabled ? 1 : 0.4
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: rulesState.addDenied()
            }
        }
    }
}
