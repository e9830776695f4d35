import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Settings

// One inset list of profile rows (the Profiles page and the extra ad lists page): every row comes
// from the shared state; this file only draws them. Links ask the page around it to push.
InsetListPage {
    id: page
    required property var profilesState
    property string title
    signal open(string target)

    spacing: 0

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
                case "footer": return footerRow
                case "places": return placesRow
                case "toggle": return toggleRow
                case "link": return linkRow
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
        id: footerRow
        ColumnLayout {
            spacing: 4
            Repeater {
                model: row.lines
                StyledText {
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    Layout.topMargin: index === 0 ? 6 : 0
                    Layout.bottomMargin: 4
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
        id: placesRow
        RowLayout {
            objectName: "placesLink"
            spacing: 8
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                StyledText {
                    Layout.fillWidth: true
                    text: row.text
                    textStyle: "body"
                    font.weight: Font.DemiBold
                }
                StyledText {
                    objectName: "placesSummary"
                    Layout.fillWidth: true
                    text: row.summary
                    textStyle: "footnote"
                    color: Theme.inkMuted
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
            Symbol { name: "chevron.forward"; size: 12; color: Theme.inkMuted }
            TapHandler { onTapped: page.open("places") }
            Accessible.role: Accessible.Link
            Accessible.name: row.text
            Accessible.onPressAction: page.open("places")
        }
    }
    Component {
        id: toggleRow
        ColumnLayout {
            id: toggleItem
            objectName: "profile." + row.id
            spacing: 4
            activeFocusOnTab: row.custom === true
            Keys.onDeletePressed: page.profilesState.deleteCustom([row.index])
            RowLayout {
                spacing: 8
                // The row's text wraps onto as many lines as it needs; the switch stays beside it.
                StyledText {
                    objectName: "label." + row.id
                    Layout.fillWidth: true
                    text: row.text
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                }
                // Its place is kept while idle, so the text does not wrap anew when it shows; it
                // turns only while the row is busy.
                BusySpinner {
                    objectName: "busy." + row.id
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                    busy: row.busy
                }
                SettingsToggle {
                    objectName: "switch." + row.id
                    Layout.fillWidth: false
                    on: row.on
                    enabled: !row.busy
                    tint: Theme.crimson
                    Accessible.name: row.text
                    onFlipped: (on) => page.profilesState.setEnabled(row.id, on)
                }
            }
            StyledText {
                objectName: "message." + row.id
                Layout.fillWidth: true
                visible: row.message !== ""
                text: row.message
                textStyle: "footnote"
                color: Theme.orangeOnCard
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
            TapHandler {
                enabled: row.custom === true
                acceptedButtons: Qt.RightButton
                onTapped: menu.popup()
            }
            C.Menu {
                id: menu
                C.MenuItem {
                    objectName: "delete." + row.id
                    text: page.profilesState.text("Delete")
                    onTriggered: page.profilesState.deleteCustom([row.index])
                }
            }
        }
    }
    Component {
        id: linkRow
        RowLayout {
            objectName: "link." + row.target
            spacing: 8
            Symbol {
                visible: row.symbol !== undefined
                name: row.symbol || ""
                size: 16
                color: Theme.inkMuted
            }
            StyledText {
                Layout.fillWidth: true
                text: row.text
            }
            Symbol { name: "chevron.forward"; size: 12; color: Theme.inkMuted }
            TapHandler { onTapped: page.open(row.target) }
            Accessible.role: Accessible.Link
            Accessible.name: row.text
            Accessible.onPressAction: page.open(row.target)
        }
    }
}
