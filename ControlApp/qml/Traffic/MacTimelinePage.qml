import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Traffic

// The Timeline page: throughput, connections and refusals over the chosen window, the busiest
// destinations, the apps and where they went. Drawing only: the data is TimelineState's.
Rectangle {
    id: page
    objectName: "timelinePage"
    property string pageName: "timeline"
    readonly property alias timelineState: st
    color: Theme.pageBackground

    // On screen: shown in a shown window. The atlas's loop runs only then.
    TimelineState {
        id: st
        active: page.visible && page.Window.window !== null && page.Window.window.visible
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Title bar with the window picker trailing.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            StyledText {
                objectName: "timelineTitle"
                anchors.centerIn: parent
                text: st.text("Timeline")
                textStyle: "headline"
            }
            SegmentedPicker {
                objectName: "windowPicker"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                options: st.windowOptions
                value: st.window
                onPicked: value => st.window = value
            }
        }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: cards.implicitHeight + 40
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: PageScrollBar {}

            ColumnLayout {
                id: cards
                x: 20
                y: 20
                width: scroller.width - 40
                spacing: 18

                TimelineCard {
                    objectName: "throughputCard"
                    title: st.text("Throughput")
                    subtitle: st.text("bytes per second through the tunnel")
                    emptyText: st.text("No samples yet: throughput is sampled while the tunnel is up and this page is open.")
                    empty: !st.hasThroughput
                    Column {
                        width: parent.width
                        spacing: 6
                        Row {
                            spacing: 14
                            Repeater {
                                model: [{ name: st.downloadName, color: Theme.crimson },
                                        { name: st.uploadName, color: Theme.chartColor(1) }]
                                delegate: Row {
                                    required property var modelData
                                    spacing: 5
                                    Rectangle { width: 8; height: 8; radius: 4; color: modelData.color; anchors.verticalCenter: parent.verticalCenter }
                                    StyledText { text: modelData.name; textStyle: "caption"; secondary: true }
                                }
                            }
                        }
                        TimeChart { timeline: st; kind: "throughput"; height: 200 }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 18
                    TimelineCard {
                        objectName: "connectionsCard"
                        title: st.text("Connections")
                        subtitle: st.connectionsSubtitle
                        emptyText: st.text("No connections in this window.")
                        empty: !st.hasConnections
                        Column {
                            width: parent.width
                            spacing: 6
                            TimeChart { timeline: st; kind: "connections"; height: 180 }
                            Flow {
                                width: parent.width
                                spacing: 10
                                Repeater {
                                    model: st.connectionLegend
                                    delegate: Row {
                                        required property var modelData
                                        spacing: 5
                                        Rectangle { width: 8; height: 8; radius: 4; color: Theme.chartColor(modelData.colorIndex); anchors.verticalCenter: parent.verticalCenter }
                                        StyledText { text: modelData.name; textStyle: "caption"; secondary: true; width: Math.min(implicitWidth, 160) }
                                    }
                                }
                            }
                        }
                    }
                    TimelineCard {
                        objectName: "blockedCard"
                        title: st.text("Blocked")
                        subtitle: st.blockedSubtitle
                        emptyText: st.text("Nothing blocked in this window.")
                        empty: !st.hasBlocked
                        TimeChart { timeline: st; kind: "blocked"; height: 180 }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 18
                    TimelineCard {
                        objectName: "busiestCard"
                        title: st.text("Busiest destinations")
                        subtitle: st.text("share of data")
                        emptyText: st.text("No traffic yet.")
                        empty: st.busiest.length === 0
                        Column {
                            width: parent.width
                            spacing: 6
                            Repeater {
                                model: st.busiest
                                delegate: Row {
                                    id: hostRow
                                    required property var modelData
                                    width: parent.width
                                    spacing: 8
                                    readonly property real barRoom: Math.max(0, width - 190 - 48 - 64 - 3 * spacing)
                                    StyledText { width: 190; text: hostRow.modelData.host; textStyle: "caption"; elide: Text.ElideMiddle }
                                    Item {
                                        width: hostRow.barRoom
                                        height: 14
                                        Rectangle {
                                            objectName: "hostBar"
                                            anchors.verticalCenter: parent.verticalCenter
                                            height: 8
                                            radius: 2
                                            width: Math.max(2, parent.width * hostRow.modelData.fraction)
                                            color: hostRow.modelData.blocked ? Theme.brandDeep : Theme.crimson
                                        }
                                    }
                                    StyledText { width: 48; text: hostRow.modelData.share; textStyle: "caption"; horizontalAlignment: Text.AlignRight }
                                    StyledText { width: 64; text: hostRow.modelData.bytes; textStyle: "caption"; secondary: true; horizontalAlignment: Text.AlignRight }
                                }
                            }
                        }
                    }
                    TimelineCard {
                        objectName: "byAppCard"
                        title: st.text("By app")
                        subtitle: st.text("connections · red = blocked")
                        emptyText: st.text("The per-app firewall has not seen anything yet.")
                        empty: st.apps.length === 0
                        Item {
                            objectName: "byAppChart"
                            width: parent.width
                            height: st.apps.length * 24 + 30
                            Column {
                                id: appNames
                                width: 120
                                Repeater {
                                    model: st.apps
                                    delegate: StyledText {
                                        required property var modelData
                                        width: 114
                                        height: 24
                                        verticalAlignment: Text.AlignVCenter
                                        text: modelData.name
                                        textStyle: "caption"
                                    }
                                }
                            }
                            TimeChartItem {
                                objectName: "chart.apps"
                                x: 120
                                width: parent.width - 120
                                height: st.apps.length * 24
                                timeline: st
                                kind: "apps"
                            }
                        }
                    }
                }

                TimelineCard {
                    objectName: "countriesCard"
                    title: st.text("Apps → countries")
                    subtitle: st.text("where each app's connections went")
                    emptyText: st.text("Countries appear as destinations are scored.")
                    empty: !st.hasLinks
                    Item {
                        width: parent.width
                        height: 300
                        SankeyItem {
                            id: sankey
                            objectName: "sankey"
                            anchors.fill: parent
                            timeline: st
                            rightBarColor: Theme.secondary
                        }
                        Repeater {
                            model: sankey.labels
                            delegate: StyledText {
                                required property var modelData
                                x: modelData.x
                                y: modelData.centerY - height / 2
                                width: modelData.width
                                text: modelData.text
                                textStyle: "caption"
                                horizontalAlignment: modelData.trailing ? Text.AlignRight : Text.AlignLeft
                            }
                        }
                    }
                }
            }
        }
    }
}
