import QtQuick
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Settings
import SarnVPN.Guardian

// Countries and regions: the selected places as removable chips, regions as switches, countries
// as a searchable list. Everything comes from the page's state over the Profiles page's model.
InsetListPage {
    id: page
    objectName: "guardianPlaces"
    property string pageName: "guardianPlaces"
    property var profilesState
    property alias placesState: placesState
    readonly property string title: placesState.text("Countries & regions")

    GuardianPlacesState { id: placesState; profilesState: page.profilesState }

    spacing: 0
    model: placesState.rows

    header: ColumnLayout {
        width: ListView.view.width
        spacing: 10
        // The search field, at the top of the list.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: search.implicitHeight + 16
            radius: 10
            color: Theme.card
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 8
                GuardianField {
                    id: search
                    objectName: "search"
                    Layout.fillWidth: true
                    placeholder: placesState.text("Search countries")
                    text: placesState.query
                    onEdited: (t) => placesState.query = t
                }
            }
        }
        ListView {
            id: chips
            objectName: "chips"
            visible: count > 0
            Layout.fillWidth: true
            Layout.topMargin: 2
            Layout.bottomMargin: 2
            implicitHeight: 30
            orientation: ListView.Horizontal
            spacing: 8
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: placesState.chips
            delegate: Rectangle {
                required property var modelData
                objectName: "chip." + modelData.id
                width: chipRow.implicitWidth + 20
                height: 30
                radius: height / 2
                color: Qt.rgba(Theme.crimson.r, Theme.crimson.g, Theme.crimson.b, 0.12)
                Row {
                    id: chipRow
                    anchors.centerIn: parent
                    spacing: 4
                    StyledText {
                        anchors.verticalCenter: parent.verticalCenter
                        text: (modelData.flag ? modelData.flag + " " : "") + modelData.text
                        textStyle: "footnote"
                        font.weight: Font.DemiBold
                        color: Theme.ink
                    }
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "xmark"
                        size: 9
                        color: Theme.ink
                    }
                }
                TapHandler { onTapped: placesState.removeChip(modelData.id) }
                Accessible.role: Accessible.Button
                Accessible.name: modelData.text
                Accessible.description: placesState.text("Remove")
                Accessible.onPressAction: placesState.removeChip(modelData.id)
            }
        }
    }

    delegate: Item {
        id: rowItem
        required property var modelData
        required property int index
        readonly property string kind: modelData.kind
        readonly property bool carded: kind === "region" || kind === "country"
        readonly property string position: modelData.position || "only"
        width: ListView.view.width
        implicitHeight: loader.implicitHeight + (carded ? 20 : 0)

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
            sourceComponent: rowItem.kind === "header" ? headerRow : rowItem.kind === "region" ? regionRow
                           : rowItem.kind === "country" ? countryRow : footerRow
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
        id: regionRow
        RowLayout {
            objectName: "region." + row.id
            spacing: 8
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                StyledText { Layout.fillWidth: true; text: row.text; wrapMode: Text.Wrap; elide: Text.ElideNone }
                StyledText {
                    objectName: "detail." + row.id
                    Layout.fillWidth: true
                    text: row.detail
                    textStyle: "footnote"
                    color: Theme.inkMuted
                }
            }
            SettingsToggle {
                objectName: "switch." + row.id
                Layout.fillWidth: false
                on: row.on
                enabled: !row.busy
                tint: Theme.crimson
                Accessible.name: row.text
                onFlipped: (on) => placesState.setRegion(row.id, on)
            }
        }
    }
    Component {
        id: countryRow
        RowLayout {
            objectName: "country." + row.id
            spacing: 10
            StyledText { text: row.flag; Accessible.ignored: true }
            StyledText { Layout.fillWidth: true; text: row.text; wrapMode: Text.Wrap; elide: Text.ElideNone }
            BusySpinner { objectName: "busy." + row.id; visible: row.busy; busy: row.busy }
            Symbol {
                objectName: "check." + row.id
                visible: !row.busy && row.on
                name: "checkmark"
                size: 14
                color: Theme.crimson
                Accessible.name: placesState.text("Selected")
            }
            TapHandler { onTapped: placesState.toggleCountry(row.id) }
            Accessible.role: Accessible.Button
            Accessible.name: row.text
            Accessible.onPressAction: placesState.toggleCountry(row.id)
        }
    }
    Component {
        id: footerRow
        ColumnLayout {
            objectName: "placesFooter"
            spacing: 6
            Repeater {
                model: row.lines
                StyledText {
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    Layout.topMargin: index === 0 ? 6 : 0
                    text: modelData
                    textStyle: "footnote"
                    color: index === row.messageLine ? Theme.orangeOnCard : Theme.inkMuted
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                }
            }
        }
    }
}
