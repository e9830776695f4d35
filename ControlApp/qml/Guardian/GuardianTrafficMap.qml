import QtQuick
import SarnVPN.Style
import SarnVPN.Guardian

// The traffic map: a tile per busy group, its area its share of the bytes, its fill its worst
// verdict, a purple outline when something in it behaves unusually; the summary line below. New
// byte totals move the tiles with a spring, a selection fades the other tiles; neither animates
// when the desktop asks for reduced motion.
Column {
    id: root
    required property GuardianTrafficOverviewState overview
    // Runs a selection (a function); the panel passes one that also fades the destination list.
    property var runSelection: null

    function select(f) { if (root.runSelection) root.runSelection(f); else f() }

    spacing: 10

    StyledText {
        width: root.width
        text: root.overview.sections ? root.overview.sections.text("Traffic map") : ""
        textStyle: "headline"
        Accessible.role: Accessible.Heading
    }

    Item {
        id: area
        objectName: "mapArea"
        width: root.width
        height: 180

        Binding { target: root.overview; property: "mapWidth"; value: area.width }
        Binding { target: root.overview; property: "mapHeight"; value: area.height }

        Repeater {
            model: root.overview.tiles
            delegate: GuardianTapTarget {
                id: tile
                required property string group
                required property real tileX
                required property real tileY
                required property real tileW
                required property real tileH
                required property string percent
                required property color fillLight
                required property color fillDark
                required property real shade
                required property real outline
                required property bool labels
                required property int nameLines
                required property string accessibility

                readonly property bool springing: root.overview.springs && !Theme.reduceMotion
                property real fade: shade
                // White reads on a full fill; on a faded one over a light card the ink does.
                readonly property color labelInk: fade < 0.6 && !Theme.dark ? Theme.ink : root.overview.tileInk

                objectName: "tile." + group
                x: tileX
                y: tileY
                width: tileW
                height: tileH
                visible: tileW > 0 && tileH > 0
                ringRadius: 8
                Accessible.name: accessibility
                onClicked: root.select(() => root.overview.selectGroup(tile.group))

                Behavior on x { enabled: tile.springing; SpringAnimation { spring: root.overview.spring; damping: root.overview.damping; epsilon: 0.25 } }
                Behavior on y { enabled: tile.springing; SpringAnimation { spring: root.overview.spring; damping: root.overview.damping; epsilon: 0.25 } }
                Behavior on width { enabled: tile.springing; SpringAnimation { spring: root.overview.spring; damping: root.overview.damping; epsilon: 0.25 } }
                Behavior on height { enabled: tile.springing; SpringAnimation { spring: root.overview.spring; damping: root.overview.damping; epsilon: 0.25 } }
                Behavior on fade { enabled: !Theme.reduceMotion; NumberAnimation { duration: 250; easing.type: Easing.OutQuad } }

                background: Item {
                    Rectangle {
                        anchors.fill: parent
                        radius: 8
                        color: Theme.dark ? tile.fillDark : tile.fillLight
                        opacity: tile.fade
                    }
                    Rectangle {
                        anchors.fill: parent
                        visible: tile.outline > 0
                        radius: 8
                        color: "transparent"
                        border.width: tile.outline
                        border.color: Theme.named("purple", Theme.dark)
                    }
                }
                contentItem: Item {
                    clip: true
                    Column {
                        visible: tile.labels
                        x: 6
                        y: 6
                        width: tile.width - 12
                        StyledText {
                            width: parent.width
                            // A name breaks after its dots before it breaks inside a label.
                            text: tile.group.replace(/\./g, ".\u200B")
                            textStyle: "caption"
                            font.weight: Font.DemiBold
                            color: tile.labelInk
                            wrapMode: Text.Wrap
                            maximumLineCount: tile.nameLines
                        }
                        StyledText {
                            width: parent.width
                            text: tile.percent
                            textStyle: "caption2"
                            font.weight: Font.Medium
                            color: tile.labelInk
                            opacity: 0.85
                        }
                    }
                }
            }
        }
    }

    StyledText {
        objectName: "mapSummary"
        width: root.width
        text: root.overview.summary
        textStyle: "footnote"
        color: Theme.inkMuted
        wrapMode: Text.Wrap
        maximumLineCount: 3
    }
}
