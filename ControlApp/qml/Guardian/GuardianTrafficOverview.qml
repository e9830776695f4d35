import QtQuick
import SarnVPN.Style
import SarnVPN.Guardian

// The sections above the destination list, in order: the traffic map, the traffic classes, what
// needs attention and, when any destination has a country, where in the world the traffic went.
// They read the destination list's state, so a tile, a class or a chip filters that list.
Column {
    id: root
    objectName: "guardianTrafficOverview"
    property GuardianTrafficSectionsState sections
    // Runs a selection (a function); the panel passes the list's, which fades the list in.
    property var runSelection: null
    readonly property alias overviewState: overview

    spacing: 16

    GuardianTrafficOverviewState { id: overview; sections: root.sections }

    GuardianTrafficMap { width: root.width; overview: overview; runSelection: root.runSelection }
    GuardianClassBar { width: root.width; overview: overview; runSelection: root.runSelection }
    Column {
        width: root.width
        spacing: 4
        StyledText {
            text: root.sections ? root.sections.text("Needs attention") : ""
            textStyle: "footnote"
            font.weight: Font.DemiBold
            color: Theme.inkMuted
            Accessible.role: Accessible.Heading
        }
        GuardianAttentionCards { width: parent.width; overview: overview }
    }
    Column {
        visible: overview.chips.count > 0
        width: root.width
        spacing: 4
        StyledText {
            text: root.sections ? root.sections.text("Where in the world?") : ""
            textStyle: "footnote"
            font.weight: Font.DemiBold
            color: Theme.inkMuted
            Accessible.role: Accessible.Heading
        }
        GuardianCountryChips { width: parent.width; overview: overview; runSelection: root.runSelection }
    }
}
