import QtQuick
import SarnVPN.Style
import SarnVPN.Guardian

// The traffic classes: a thin bar of bytes per class (a tiny class keeps a sliver; a bar too full
// for its row is cut at the row's end), a legend of two columns with each class's share and
// connections, the plain-HTTP warning and the IPv6 share. A class, tapped in the bar or the
// legend, filters the destination list; tapped again, it clears the filter.
Column {
    id: root
    required property GuardianTrafficOverviewState overview
    property var runSelection: null
    // The colour behind the bar: the capsule's ends are cut out of it.
    property color backdrop: Theme.card

    function select(f) { if (root.runSelection) root.runSelection(f); else f() }

    spacing: 10

    StyledText {
        width: root.width
        text: root.overview.sections ? root.overview.sections.text("Protocols") : ""
        textStyle: "headline"
        Accessible.role: Accessible.Heading
    }

    Item {
        id: bar
        objectName: "classBar"
        width: root.width
        height: 14
        clip: true

        Binding { target: root.overview; property: "barWidth"; value: bar.width }

        Repeater {
            model: root.overview.segments
            delegate: GuardianTapTarget {
                id: segment
                required property int proto
                required property string title
                required property real segX
                required property real w
                required property color tint
                required property real shade
                property real fade: shade

                objectName: "segment." + proto
                x: segX
                width: w
                height: bar.height
                ringRadius: 0
                Accessible.name: title
                onClicked: root.select(() => root.overview.selectProtocol(segment.proto))
                Behavior on fade { enabled: !Theme.reduceMotion; NumberAnimation { duration: 250; easing.type: Easing.OutQuad } }
                background: Rectangle { color: segment.tint; opacity: segment.fade }
            }
        }

        // The capsule: its two round ends cut out of the backdrop over the bar's square corners.
        Canvas {
            id: ends
            anchors.fill: parent
            onWidthChanged: ends.requestPaint()
            onHeightChanged: ends.requestPaint()
            Connections {
                target: root
                function onBackdropChanged() { ends.requestPaint() }
            }
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const r = height / 2
                const w = width
                if (w < 2 * r) return
                ctx.fillStyle = root.backdrop
                ctx.beginPath()
                ctx.moveTo(0, 0)
                ctx.lineTo(r, 0)
                ctx.arc(r, r, r, 1.5 * Math.PI, 0.5 * Math.PI, true)
                ctx.lineTo(0, 2 * r)
                ctx.closePath()
                ctx.moveTo(w, 0)
                ctx.lineTo(w - r, 0)
                ctx.arc(w - r, r, r, 1.5 * Math.PI, 0.5 * Math.PI, false)
                ctx.lineTo(w, 2 * r)
                ctx.closePath()
                ctx.fill()
            }
        }
    }

    Grid {
        id: legend
        objectName: "classLegend"
        width: root.width
        columns: 2
        rowSpacing: 6
        columnSpacing: 12
        Repeater {
            model: root.overview.legend
            delegate: GuardianTapTarget {
                id: entry
                required property int proto
                required property string label
                required property string figures
                required property color tint
                required property bool warning

                objectName: "legend." + proto
                width: (legend.width - legend.columnSpacing) / 2
                implicitHeight: entryRow.implicitHeight
                Accessible.name: label + ", " + figures
                onClicked: root.select(() => root.overview.selectProtocol(entry.proto))
                contentItem: Item {
                    Row {
                        id: entryRow
                        width: parent.width
                        spacing: 6
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 10
                            height: 10
                            radius: 2
                            color: entry.tint
                        }
                        StyledText {
                            id: entryLabel
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, entryRow.width - 16 - entryFigures.implicitWidth - 6)
                            text: entry.label
                            textStyle: "caption"
                            font.weight: Font.DemiBold
                            color: entry.warning ? Theme.named("orange", Theme.dark) : Theme.ink
                        }
                        StyledText {
                            id: entryFigures
                            anchors.verticalCenter: parent.verticalCenter
                            text: entry.figures
                            textStyle: "caption"
                            color: Theme.inkMuted
                            elide: Text.ElideNone
                        }
                    }
                }
            }
        }
    }

    StyledText {
        objectName: "httpLine"
        visible: text !== ""
        width: root.width
        text: root.overview.httpLine
        textStyle: "footnote"
        color: Theme.named("orange", Theme.dark)
        wrapMode: Text.WordWrap
    }
    StyledText {
        objectName: "ipv6Line"
        visible: text !== ""
        width: root.width
        text: root.overview.ipv6Line
        textStyle: "caption"
        color: Theme.inkMuted
        wrapMode: Text.WordWrap
    }
}
