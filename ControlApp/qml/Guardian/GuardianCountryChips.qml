import QtQuick
import SarnVPN.Style
import SarnVPN.Guardian

// The countries reached, most connections first, as chips scrolling sideways: the flag (else the
// code) and the connections. A chip filters the destination list to its country; tapped again, it
// clears the filter.
ListView {
    id: root
    required property GuardianTrafficOverviewState overview
    property var runSelection: null

    function select(f) { if (root.runSelection) root.runSelection(f); else f() }

    objectName: "countryChips"
    height: 30
    orientation: ListView.Horizontal
    spacing: 8
    clip: true
    reuseItems: true
    boundsBehavior: Flickable.StopAtBounds
    model: overview.chips
    delegate: GuardianTapTarget {
        id: chip
        required property string cc
        required property string label
        required property string count
        required property bool selected
        required property string accessibility

        objectName: "chip." + cc
        y: 2
        height: 26
        width: chipRow.implicitWidth + 20
        ringRadius: height / 2
        Accessible.name: accessibility
        onClicked: root.select(() => root.overview.selectCountry(chip.cc))
        background: Rectangle {
            radius: height / 2
            color: chip.selected ? Qt.rgba(Theme.crimson.r, Theme.crimson.g, Theme.crimson.b, 0.18)
                                 : Qt.rgba(Theme.inkMuted.r, Theme.inkMuted.g, Theme.inkMuted.b, 0.12)
            Behavior on color { enabled: !Theme.reduceMotion; ColorAnimation { duration: 250 } }
        }
        contentItem: Item {
            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 4
                StyledText {
                    objectName: "chipLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    text: chip.label
                    textStyle: "footnote"
                    elide: Text.ElideNone
                }
                StyledText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: chip.count
                    textStyle: "footnote"
                    font.weight: Font.DemiBold
                    elide: Text.ElideNone
                }
            }
        }
    }
}
