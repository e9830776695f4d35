import QtQuick
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Traffic

// The Map page: the world map with one bubble per country and the legend over it, a divider, and
// the country list with the selected country's destinations. Every figure and text comes from the
// page's state; this file only draws them.
Item {
    id: page
    objectName: "map"
    property string pageName: "map"
    property alias mapState: st
    property alias worldMap: worldMap
    // The land resource; the page shows a notice in place of the map when it cannot be read.
    property alias landSource: worldMap.landSource

    MapPageState { id: st }
    // The atlas refreshes while the page can be seen.
    onVisibleChanged: st.setShown(visible)
    Component.onCompleted: st.setShown(visible)

    Accessible.name: st.text("Map")

    // The list's rows: the countries, then the selected country's destinations.
    readonly property var rows: {
        let out = [{ kind: "header", text: st.text("Countries") }]
        for (const p of st.places) out.push(Object.assign({ kind: "country" }, p))
        if (st.emptyText !== "") out.push({ kind: "empty", text: st.emptyText })
        if (st.selected !== "") {
            out.push({ kind: "header", text: st.destinationsHeader })
            for (const h of st.destinations) out.push(Object.assign({ kind: "host" }, h))
        }
        return out
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            id: mapArea
            objectName: "mapArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 320
            clip: true

            WorldMapItem {
                id: worldMap
                objectName: "worldMap"
                anchors.fill: parent
                visible: landAvailable
                places: st.places
                selected: st.selected
                ink: Theme.ink
                crimson: Theme.crimson
                deepCrimson: Theme.brandDeep
                focus: true
                onTapped: id => st.selected = id
                Accessible.ignored: true

                // Pinches zoom about their centre, by the change of scale since the last update.
                PinchHandler {
                    target: null
                    property real lastScale: 1
                    onActiveChanged: lastScale = 1
                    onUpdated: {
                        if (activeScale > 0 && lastScale > 0)
                            worldMap.zoomBy(centroid.position.x, centroid.position.y, activeScale / lastScale)
                        lastScale = activeScale
                    }
                }
            }

            Column {
                objectName: "missingMap"
                visible: !worldMap.landAvailable
                anchors.centerIn: parent
                spacing: 8
                Symbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "globe"
                    size: 40
                    color: Theme.secondary
                    Accessible.ignored: true
                }
                StyledText {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, mapArea.width - 40)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    secondary: true
                    text: st.missingMapText()
                }
            }

            Rectangle {
                id: legend
                objectName: "legend"
                visible: worldMap.landAvailable
                x: 10
                y: parent.height - height - 10
                width: legendRow.implicitWidth + 16
                height: legendRow.implicitHeight + 16
                radius: 8
                color: Theme.card
                opacity: 0.92

                Row {
                    id: legendRow
                    x: 8
                    y: 8
                    spacing: 14
                    Row {
                        spacing: 4
                        Symbol { name: "circle.fill"; size: 11; color: Theme.crimson; anchors.verticalCenter: parent.verticalCenter; Accessible.ignored: true }
                        StyledText { textStyle: "caption"; color: Theme.crimson; text: st.text("Bubble size: data") }
                    }
                    Row {
                        spacing: 4
                        Symbol { name: "circle.fill"; size: 11; color: Theme.brandDeep; anchors.verticalCenter: parent.verticalCenter; Accessible.ignored: true }
                        StyledText { textStyle: "caption"; color: Theme.brandDeep; text: st.text("Red: something blocked") }
                    }
                    StyledText {
                        objectName: "legendTime"
                        visible: text !== ""
                        textStyle: "caption"
                        secondary: true
                        text: st.legendTime
                    }
                }
            }
        }

        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.3)
        }

        ListView {
            id: list
            objectName: "countryList"
            Layout.preferredWidth: 300
            Layout.fillHeight: true
            clip: true
            topMargin: 8
            bottomMargin: 8
            model: page.rows
            spacing: 2

            delegate: Item {
                id: row
                required property var modelData
                required property int index
                readonly property string kind: modelData.kind
                readonly property bool isSelected: kind === "country" && modelData.id === st.selected
                objectName: kind === "country" ? "country-" + modelData.id : (kind === "host" ? "host-" + modelData.host : "")
                width: ListView.view.width
                implicitHeight: content.implicitHeight + (kind === "header" ? 14 : 12)

                Rectangle {
                    visible: row.kind === "country"
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    radius: 6
                    color: row.isSelected ? Qt.rgba(Theme.crimson.r, Theme.crimson.g, Theme.crimson.b, 0.14) : "transparent"
                }
                Column {
                    id: content
                    x: 16
                    y: row.kind === "header" ? 10 : 6
                    width: parent.width - 32

                    StyledText {
                        visible: row.kind === "header" || row.kind === "empty"
                        width: parent.width
                        textStyle: row.kind === "header" ? "caption" : "body"
                        font.weight: row.kind === "header" ? Font.DemiBold : Font.Normal
                        wrapMode: Text.WordWrap
                        secondary: true
                        text: visible ? row.modelData.text : ""
                    }
                    Column {
                        visible: row.kind === "country"
                        width: parent.width
                        spacing: 2
                        Item {
                            width: parent.width
                            height: title.implicitHeight
                            StyledText {
                                id: title
                                width: parent.width - amount.implicitWidth - 8
                                font.weight: Font.Medium
                                text: row.kind === "country" ? row.modelData.title : ""
                            }
                            StyledText {
                                id: amount
                                anchors.right: parent.right
                                secondary: true
                                text: row.kind === "country" ? row.modelData.bytes : ""
                            }
                        }
                        StyledText {
                            width: parent.width
                            textStyle: "caption"
                            secondary: true
                            text: row.kind === "country" ? row.modelData.summary : ""
                        }
                    }
                    Item {
                        visible: row.kind === "host"
                        width: parent.width
                        height: visible ? hostLines.implicitHeight : 0
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 7
                            height: 7
                            radius: 3.5
                            color: row.modelData.dot === "deepCrimson" ? Theme.brandDeep
                                 : row.modelData.dot === "orange" ? Theme.orange : Theme.green
                        }
                        Column {
                            id: hostLines
                            x: 15
                            width: parent.width - x - hostBytes.implicitWidth - 8
                            spacing: 1
                            StyledText { width: parent.width; text: row.kind === "host" ? row.modelData.host : "" }
                            StyledText {
                                width: parent.width
                                textStyle: "caption"
                                secondary: true
                                text: row.kind === "host" ? row.modelData.detail : ""
                            }
                        }
                        StyledText {
                            id: hostBytes
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            textStyle: "caption"
                            secondary: true
                            text: row.kind === "host" ? row.modelData.bytes : ""
                        }
                    }
                }
                TapHandler {
                    enabled: row.kind === "country"
                    // A second click on the selected country deselects it.
                    onTapped: st.selected = row.isSelected ? "" : row.modelData.id
                }
            }
        }
    }
}
