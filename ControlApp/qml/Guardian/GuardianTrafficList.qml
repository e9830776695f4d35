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
            // One plain row for headers and destinations alike, so a scrolled-off row is reused
            // whatever it showed. Every text and colour arrives as a plain value made once per
            // report; a reused row only lays out its texts: no colour, list or size work is left
            // to bindings, and the swipe actions and the menu are made only when used.
            delegate: Item {
                id: slot
                required property int index
                required property string kind
                required property string title
                required property string flag
                required property bool active
                required property string caption
                required property bool expanded
                required property string verdictText
                required property color verdictTint
                required property color verdictFill
                required property int flagCount
                required property string flag0Text
                required property color flag0Tint
                required property color flag0Fill
                required property string flag1Text
                required property color flag1Tint
                required property color flag1Fill
                required property string flag2Text
                required property color flag2Tint
                required property color flag2Fill
                required property string flag3Text
                required property color flag3Tint
                required property color flag3Fill
                required property string flowLine
                required property string detailLine
                required property bool denied
                required property bool allowed
                readonly property bool isHeader: kind === "header"
                // The trailing actions: 0 closed, -1 fully open (as a swipe delegate counts).
                readonly property real swipePosition: actions && actions.width > 0 ? face.x / actions.width : 0
                property bool swipeComplete: false
                property Item actions: null
                property Menu menu: null

                required property string name
                required property string accessibleName
                objectName: name
                width: ListView.view.width
                height: isHeader ? 32 : detailText.y + detailText.height + 3
                activeFocusOnTab: true
                Accessible.role: isHeader ? Accessible.Button : Accessible.ListItem
                Accessible.name: accessibleName

                function closeSwipe() {
                    face.x = 0
                    slot.swipeComplete = false
                }
                function openMenu(x, y) {
                    if (!slot.menu) slot.menu = rowMenu.createObject(slot, {row: slot})
                    slot.menu.popup(slot, x, y)
                }
                ListView.onPooled: { closeSwipe(); if (slot.menu) slot.menu.close() }
                // The view keeps a removed row's item, culled but not hidden, to hand out again:
                // hidden meanwhile, nothing walking the scene (accessibility) finds a stray row.
                onIndexChanged: visible = index >= 0

                Keys.onPressed: event => {
                    if (slot.isHeader) {
                        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                            sections.toggle(slot.index)
                            event.accepted = true
                        }
                    } else if (event.key === Qt.Key_Menu
                               || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                        slot.openMenu(0, slot.height)
                        event.accepted = true
                    }
                }
                TapHandler {
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onTapped: (point, button) => {
                        if (button === Qt.LeftButton) slot.forceActiveFocus(Qt.MouseFocusReason)
                        if (slot.isHeader) {
                            if (button === Qt.LeftButton) sections.toggle(slot.index)
                        } else if (button === Qt.RightButton) {
                            slot.openMenu(point.position.x, point.position.y)
                        } else if (face.x < 0) {
                            slot.closeSwipe()
                        }
                    }
                }
                // A leftward drag (trackpad or mouse) uncovers Block and Allow; let go past half
                // of them and they stay open.
                DragHandler {
                    property real from: 0
                    enabled: !slot.isHeader
                    target: null
                    yAxis.enabled: false
                    onActiveChanged: {
                        if (active) {
                            if (!slot.actions) slot.actions = swipeActions.createObject(slot, {row: slot, z: -1})
                            from = face.x
                        } else {
                            slot.swipeComplete = face.x < -slot.actions.width / 2
                            face.x = slot.swipeComplete ? -slot.actions.width : 0
                        }
                    }
                    onTranslationChanged: if (active) face.x = Math.max(-slot.actions.width, Math.min(0, from + translation.x))
                }

                // A destination: host and verdict, up to four flags, counters, detail. Opaque only
                // while it is moved aside, so the actions do not show through.
                Rectangle {
                    id: face
                    visible: !slot.isHeader
                    width: parent.width
                    height: parent.height
                    color: x < 0 ? Theme.card : "transparent"
                    StyledText {
                        id: hostText
                        x: 18
                        y: 3
                        // Clear of the widest verdict, so the host never waits for its pill's size.
                        width: face.width - 22 - (slot.verdictText === "" ? 0 : root.verdictRoom)
                        text: slot.isHeader ? "" : slot.title
                        textStyle: "body"
                        font.weight: Font.DemiBold
                        elide: Text.ElideMiddle
                    }
                    GuardianPill {
                        anchors.right: parent.right
                        anchors.rightMargin: 4
                        anchors.verticalCenter: hostText.verticalCenter
                        visible: !slot.isHeader && slot.verdictText !== ""
                        text: slot.isHeader ? "" : slot.verdictText
                        tint: slot.verdictTint
                        fill: slot.verdictFill
                    }
                    // At most four flags, in fixed places: a repeater would make its pills again
                    // for every reused row.
                    Row {
                        id: flagRow
                        x: 18
                        y: hostText.y + hostText.height + 3
                        visible: !slot.isHeader && slot.flagCount > 0
                        spacing: 4
                        FlagPill { text: slot.flag0Text; tint: slot.flag0Tint; fill: slot.flag0Fill }
                        FlagPill { text: slot.flag1Text; tint: slot.flag1Tint; fill: slot.flag1Fill }
                        FlagPill { text: slot.flag2Text; tint: slot.flag2Tint; fill: slot.flag2Fill }
                        FlagPill { text: slot.flag3Text; tint: slot.flag3Tint; fill: slot.flag3Fill }
                    }
                    StyledText {
                        id: flowText
                        x: 18
                        y: (flagRow.visible ? flagRow.y + flagRow.height : hostText.y + hostText.height) + 3
                        width: face.width - 22
                        text: slot.isHeader ? "" : slot.flowLine
                        textStyle: "footnote"
                        secondary: true
                    }
                    StyledText {
                        id: detailText
                        x: 18
                        y: flowText.y + flowText.height + 3
                        width: face.width - 22
                        text: slot.isHeader ? "" : slot.detailLine
                        textStyle: "footnote"
                        secondary: true
                        opacity: 0.85
                    }
                }

                // A group header: chevron, name, flag, the recent-activity dot, caption. Always
                // there and hidden on destinations, so a reused row never makes or drops them.
                Item {
                    anchors.fill: parent
                    visible: slot.isHeader
                    // Two fixed chevrons: a symbol that changed its name would draw itself again
                    // whenever a reused row turned into a header of the other kind.
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: slot.expanded
                        name: "chevron.down"
                        size: 11
                        color: Theme.inkMuted
                        Accessible.ignored: true
                    }
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: !slot.expanded
                        name: "chevron.forward"
                        size: 11
                        color: Theme.inkMuted
                        Accessible.ignored: true
                    }
                    StyledText {
                        id: groupText
                        x: 18
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, parent.width * 0.5)
                        text: slot.isHeader ? slot.title : ""
                        textStyle: "subheadline"
                        font.weight: Font.DemiBold
                        elide: Text.ElideMiddle
                    }
                    StyledText {
                        id: flagText
                        x: groupText.x + groupText.width + 6
                        anchors.verticalCenter: parent.verticalCenter
                        visible: text !== ""
                        text: slot.isHeader ? slot.flag : ""
                        elide: Text.ElideNone
                    }
                    Rectangle {
                        objectName: "activeDot"
                        x: (flagText.visible ? flagText.x + flagText.width : groupText.x + groupText.width) + 6
                        anchors.verticalCenter: parent.verticalCenter
                        visible: slot.isHeader && slot.active
                        width: 6
                        height: 6
                        radius: 3
                        color: root.tone("green")
                        Accessible.name: sections.text("Active in the last 5 minutes")
                    }
                    StyledText {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: slot.isHeader ? slot.caption : ""
                        textStyle: "caption"
                        secondary: true
                        elide: Text.ElideNone
                    }
                }
            }
        }
    }

    // The widest verdict pill in the user's language and the pills' font, measured once: the
    // room every host keeps free for its verdict.
    readonly property real verdictRoom: verdictWidths.implicitWidth + 6
    Column {
        id: verdictWidths
        visible: false
        Repeater {
            model: sections.verdictLabels
            GuardianPill { required property string modelData; text: modelData }
        }
    }

    // A destination's trailing Block and Allow, made for a row on its first swipe.
    Component {
        id: swipeActions
        Row {
            property Item row
            anchors.right: parent ? parent.right : undefined
            height: row ? row.height : 0
            SwipeAction {
                objectName: "swipeBlock"
                visible: !!row && !row.denied
                symbol: "hand.raised.fill"
                Accessible.name: sections.text("Block")
                color: root.tone("red")
                onActivated: { sections.block(row.index); row.closeSwipe() }
            }
            SwipeAction {
                objectName: "swipeAllow"
                visible: !!row && !row.allowed
                symbol: "checkmark"
                Accessible.name: sections.text("Allow")
                color: root.tone("green")
                onActivated: { sections.allow(row.index); row.closeSwipe() }
            }
        }
    }

    // A warning flag's slot, hidden past the row's last flag.
    component FlagPill: GuardianPill {
        visible: text !== ""
    }

    // A trailing swipe action.
    component SwipeAction: Rectangle {
        id: action
        property string symbol
        signal activated()
        width: actionRow.implicitWidth + 24
        height: parent ? parent.height : 0
        Accessible.role: Accessible.Button
        Accessible.onPressAction: action.activated()
        TapHandler { onTapped: action.activated() }
        Row {
            id: actionRow
            anchors.centerIn: parent
            spacing: 4
            Symbol { name: action.symbol; size: 13; color: Theme.onAccent; anchors.verticalCenter: parent.verticalCenter }
            StyledText { text: action.Accessible.name; color: Theme.onAccent; elide: Text.ElideNone; anchors.verticalCenter: parent.verticalCenter }
        }
    }

    // A destination's Block and Allow, made for a row on its first use.
    Component {
        id: rowMenu
        Menu {
            id: menu
            property Item row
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
                visible: !!menu.row && !menu.row.denied
                height: visible ? implicitHeight : 0
                text: sections.text("Block")
                onTriggered: sections.block(menu.row.index)
            }
            MenuItem {
                id: allowItem
                objectName: "menuAllow"
                contentItem: StyledText { leftPadding: 4; text: allowItem.text; textStyle: "callout" }
                background: Rectangle {
                    color: allowItem.highlighted ? Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.2)
                                                 : "transparent"
                }
                visible: !!menu.row && !menu.row.allowed
                height: visible ? implicitHeight : 0
                text: sections.text("Allow")
                onTriggered: sections.allow(menu.row.index)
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
