import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Guardian

// The destination list: the filter bar (which destinations, a search, the chip of a filter chosen
// elsewhere) above one lazy list of group headers and the rows of open groups, each row with its
// verdict, flags, counters and detail, and Block/Allow by swipe or context menu. The empty state
// takes the place of everything while the tunnel has reported no destination.
Item {
    id: root
    objectName: "guardianTrafficList"
    readonly property alias listState: sections
    // Inside the Guardian panel: its traffic model and snapshot.
    property alias panel: sections.panel

    function tone(name) { return name === "" ? Theme.inkMuted : Theme.named(name, Theme.dark) }

    // Runs a selection of the sections (a group, class or country) with the list fading into its
    // new contents, or at once when the desktop asks for reduced motion.
    function animatedSelect(select) {
        select()
        if (Theme.reduceMotion) {
            selectionMotion.stop()
            list.opacity = 1
        } else {
            selectionMotion.restart()
        }
    }

    NumberAnimation {
        id: selectionMotion
        objectName: "selectionMotion"
        target: list
        property: "opacity"
        from: 0.35
        to: 1
        duration: 250
        easing.type: Easing.OutQuad
    }

    GuardianTrafficSectionsState { id: sections }

    ColumnLayout {
        anchors.fill: parent
        visible: !sections.empty
        spacing: 8

        SegmentedPicker {
            objectName: "kindPicker"
            options: [{value: "all", title: sections.text("All")},
                      {value: "attention", title: sections.text("Attention")},
                      {value: "known", title: sections.text("Known")}]
            value: sections.kindFilter
            onPicked: v => sections.kindFilter = v
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Symbol { name: "magnifyingglass"; size: 14; color: Theme.inkMuted; Accessible.ignored: true }
            TextField {
                objectName: "destinationSearch"
                Layout.fillWidth: true
                placeholderText: sections.text("Search destinations")
                Accessible.name: placeholderText
                text: sections.query
                onTextEdited: sections.query = text
                color: Theme.ink
                placeholderTextColor: Theme.secondary
                font.pixelSize: TextStyles.size("subheadline")
                inputMethodHints: Qt.ImhNoPredictiveText
                background: Rectangle {
                    radius: 6
                    color: Theme.card
                    border.width: 1
                    border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.45)
                }
            }
        }
        AbstractButton {
            id: chip
            objectName: "filterChip"
            visible: sections.chipText !== ""
            Accessible.name: sections.chipText
            onClicked: sections.clearFilters()
            implicitWidth: chipRow.implicitWidth + 20
            implicitHeight: chipRow.implicitHeight + 10
            background: Rectangle {
                radius: height / 2
                color: Qt.rgba(Theme.crimson.r, Theme.crimson.g, Theme.crimson.b, 0.14)
            }
            contentItem: Item {
                Row {
                    id: chipRow
                    anchors.centerIn: parent
                    spacing: 4
                    StyledText {
                        objectName: "filterChipText"
                        text: sections.chipText
                        textStyle: "footnote"
                        font.weight: Font.DemiBold
                        elide: Text.ElideNone
                    }
                    Symbol { name: "xmark"; size: 10; color: Theme.ink; anchors.verticalCenter: parent.verticalCenter }
                }
            }
        }

        ListView {
            id: list
            objectName: "destinations"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: sections
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            delegate: Loader {
                id: slot
                required property int index
                required property string kind
                required property string title
                required property string flag
                required property bool active
                required property string caption
                required property bool expanded
                required property var verdict
                required property var flags
                required property string flowLine
                required property string detailLine
                required property bool denied
                required property bool allowed
                width: ListView.view.width
                sourceComponent: kind === "header" ? headerRow : destinationRow
            }
        }
    }

    // A trailing swipe action. It takes its click through the delegate's attached signal: the
    // delegate filters every press on its swipe items, so a plain button there never sees one. The
    // row closes after the release, which would otherwise restore the open position.
    component SwipeAction: Rectangle {
        id: action
        property string symbol
        width: actionRow.implicitWidth + 24
        height: parent ? parent.height : 0
        Accessible.role: Accessible.Button
        Row {
            id: actionRow
            anchors.centerIn: parent
            spacing: 4
            Symbol { name: action.symbol; size: 13; color: Theme.onAccent; anchors.verticalCenter: parent.verticalCenter }
            StyledText { text: action.Accessible.name; color: Theme.onAccent; elide: Text.ElideNone; anchors.verticalCenter: parent.verticalCenter }
        }
    }

    Component {
        id: headerRow
        AbstractButton {
            id: header
            readonly property var row: parent
            objectName: "group." + row.title
            width: row.width
            implicitHeight: 32
            onClicked: sections.toggle(row.index)
            Accessible.name: row.title + ", " + row.caption
            contentItem: RowLayout {
                spacing: 6
                Symbol {
                    name: header.row.expanded ? "chevron.down" : "chevron.forward"
                    size: 11
                    color: Theme.inkMuted
                    Layout.preferredWidth: 12
                    Accessible.ignored: true
                }
                StyledText {
                    text: header.row.title
                    textStyle: "subheadline"
                    font.weight: Font.DemiBold
                    elide: Text.ElideMiddle
                    Layout.maximumWidth: header.width * 0.5
                }
                StyledText { visible: header.row.flag !== ""; text: header.row.flag; elide: Text.ElideNone }
                Rectangle {
                    objectName: "activeDot"
                    visible: header.row.active
                    implicitWidth: 6
                    implicitHeight: 6
                    radius: 3
                    color: root.tone("green")
                    Accessible.name: sections.text("Active in the last 5 minutes")
                }
                Item { Layout.fillWidth: true; Layout.minimumWidth: 4 }
                StyledText {
                    text: header.row.caption
                    textStyle: "caption"
                    secondary: true
                    elide: Text.ElideNone
                }
            }
        }
    }

    Component {
        id: destinationRow
        SwipeDelegate {
            id: swipe
            readonly property var row: parent
            objectName: "destination." + row.title
            width: row.width
            padding: 0
            topPadding: 3
            bottomPadding: 3
            leftPadding: 18
            rightPadding: 4
            Accessible.name: row.title + ", " + row.flowLine + ", " + row.detailLine
            background: Rectangle { color: Theme.card }
            contentItem: ColumnLayout {
                spacing: 3
                RowLayout {
                    spacing: 6
                    StyledText {
                        Layout.fillWidth: true
                        text: swipe.row.title
                        textStyle: "body"
                        font.weight: Font.DemiBold
                        elide: Text.ElideMiddle
                    }
                    GuardianPill {
                        visible: !!swipe.row.verdict
                        text: swipe.row.verdict ? swipe.row.verdict.text : ""
                        tint: swipe.row.verdict ? root.tone(swipe.row.verdict.color) : Theme.inkMuted
                    }
                }
                Row {
                    // A reused row may briefly hold a header's values, which have no flags.
                    visible: (swipe.row.flags || []).length > 0
                    spacing: 4
                    Repeater {
                        model: swipe.row.flags || []
                        GuardianPill {
                            required property var modelData
                            text: modelData.text
                            tint: root.tone(modelData.color)
                        }
                    }
                }
                StyledText {
                    Layout.fillWidth: true
                    text: swipe.row.flowLine
                    textStyle: "footnote"
                    secondary: true
                }
                StyledText {
                    Layout.fillWidth: true
                    text: swipe.row.detailLine
                    textStyle: "footnote"
                    secondary: true
                    opacity: 0.85
                }
            }
            swipe.right: Row {
                anchors.right: parent.right
                height: parent.height
                SwipeAction {
                    objectName: "swipeBlock"
                    visible: !swipe.row.denied
                    symbol: "hand.raised.fill"
                    Accessible.name: sections.text("Block")
                    color: root.tone("red")
                    SwipeDelegate.onClicked: { sections.block(swipe.row.index); Qt.callLater(swipe.swipe.close) }
                }
                SwipeAction {
                    objectName: "swipeAllow"
                    visible: !swipe.row.allowed
                    symbol: "checkmark"
                    Accessible.name: sections.text("Allow")
                    color: root.tone("green")
                    SwipeDelegate.onClicked: { sections.allow(swipe.row.index); Qt.callLater(swipe.swipe.close) }
                }
            }
            // The menu is made on its first use: most rows never open one, and a menu per row would
            // double the cost of every row the list makes while scrolling.
            property Menu menu: null
            function openMenu(x, y) {
                if (!swipe.menu) swipe.menu = rowMenu.createObject(swipe)
                swipe.menu.popup(swipe, x, y)
            }
            TapHandler {
                id: rightTap
                acceptedButtons: Qt.RightButton
                onTapped: swipe.openMenu(rightTap.point.position.x, rightTap.point.position.y)
            }
            Keys.onMenuPressed: swipe.openMenu(0, swipe.height)
            Keys.onPressed: event => {
                if (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)) {
                    swipe.openMenu(0, swipe.height)
                    event.accepted = true
                }
            }
            Component {
                id: rowMenu
                Menu {
                    objectName: "rowMenu"
                    background: Rectangle {
                        implicitWidth: 160
                        radius: 6
                        color: Theme.card
                        border.width: 1
                        border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.45)
                    }
                    MenuItem {
                        id: blockItem
                        objectName: "menuBlock"
                        contentItem: StyledText { leftPadding: 4; text: blockItem.text; textStyle: "callout" }
                        background: Rectangle {
                            color: blockItem.highlighted ? Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.2)
                                                         : "transparent"
                        }
                        visible: !swipe.row.denied
                        height: visible ? implicitHeight : 0
                        text: sections.text("Block")
                        onTriggered: sections.block(swipe.row.index)
                    }
                    MenuItem {
                        id: allowItem
                        objectName: "menuAllow"
                        contentItem: StyledText { leftPadding: 4; text: allowItem.text; textStyle: "callout" }
                        background: Rectangle {
                            color: allowItem.highlighted ? Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.2)
                                                         : "transparent"
                        }
                        visible: !swipe.row.allowed
                        height: visible ? implicitHeight : 0
                        text: sections.text("Allow")
                        onTriggered: sections.allow(swipe.row.index)
                    }
                }
            }
        }
    }

    ColumnLayout {
        objectName: "emptyState"
        visible: sections.empty
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 320)
        spacing: 6
        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "arrow.left.arrow.right.circle"
            size: 28
            color: Theme.inkMuted
            Accessible.ignored: true
        }
        StyledText {
            Layout.alignment: Qt.AlignHCenter
            text: sections.text("No traffic yet")
            textStyle: "headline"
        }
        StyledText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: sections.text("Destinations appear here while you're connected, busiest first.")
            textStyle: "footnote"
            secondary: true
            wrapMode: Text.WordWrap
        }
    }
}
