import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Shell
import SarnVPN.Firewall
import SarnVPN.Guardian

// The Protection page: Blocked, a table of the hosts Guardian refused or noticed under a header
// with the protection state and today's count, "Blocked only" and a filter; Traffic, the Guardian
// panel, made afresh each time it replaces Blocked or the page asks for a fresh one. The toolbar
// opens the assistant, the rules and the profiles as sheets. Drawing only: every rule is
// ProtectionPageState's.
Rectangle {
    id: page
    objectName: "protectionPage"
    property string pageName: "protection"
    readonly property alias pageState: st
    property bool showRules: false
    property bool showProfiles: false
    property bool showAsk: false
    color: Theme.pageBackground

    ProtectionPageState { id: st; active: page.visible }

    // Widths of the table's columns: the destination takes what the others leave, 200 at least.
    readonly property var fixedWidths: [0, 200, 70, 50, 90, 70, 70]
    function columnWidth(column) {
        if (column > 0) return fixedWidths[column]
        let rest = 0
        for (let i = 1; i < fixedWidths.length; ++i) rest += fixedWidths[i]
        return Math.max(200, table.width - rest)
    }

    // The toolbar, 40 points: the title, the segment picker in the middle, the sheets trailing.
    Item {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 40
        StyledText {
            objectName: "protectionTitle"
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, picker.x - 24)
            text: st.title
            textStyle: "headline"
            Accessible.role: Accessible.Heading
        }
        SegmentedPicker {
            id: picker
            objectName: "segmentPicker"
            anchors.verticalCenter: parent.verticalCenter
            x: Math.max(parent.width * 0.3 - width / 2, 140)
            options: [{value: "blocked", title: st.text("Blocked")}, {value: "traffic", title: st.text("Traffic")}]
            value: st.segment
            onPicked: v => st.segment = v
        }
        RowLayout {
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Repeater {
                model: [{name: "askButton", title: st.text("Ask ") + Shell.displayName, symbol: "bubble.left.and.text.bubble.right"},
                        {name: "rulesButton", title: st.text("Rules"), symbol: "slider.horizontal.3"},
                        {name: "profilesButton", title: st.text("Profiles"), symbol: "list.bullet.rectangle"}]
                PushButton {
                    required property var modelData
                    required property int index
                    objectName: modelData.name
                    leftPadding: 30
                    text: modelData.title
                    onClicked: index === 0 ? page.showAsk = true : index === 1 ? page.showRules = true : page.showProfiles = true
                    Symbol {
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        name: parent.modelData.symbol
                        size: 14
                        color: Theme.ink
                        Accessible.ignored: true
                    }
                }
            }
        }
    }

    // Blocked.
    ColumnLayout {
        objectName: "blockedSegment"
        visible: st.segment === "blocked"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 14
            spacing: 14
            Symbol {
                objectName: "protectionShield"
                name: st.protectionOn ? "checkmark.shield.fill" : "shield.slash"
                size: 22
                color: st.protectionOn ? Theme.crimson : Theme.secondary
                Accessible.ignored: true
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                StyledText {
                    objectName: "titleLine"
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: st.titleLine
                    textStyle: "headline"
                }
                StyledText {
                    objectName: "countsLine"
                    Layout.fillWidth: true
                    text: st.countsLine
                    textStyle: "callout"
                    secondary: true
                }
            }
            C.CheckBox {
                id: onlyBlocked
                objectName: "onlyBlocked"
                checked: st.onlyBlocked
                onToggled: st.onlyBlocked = checked
                text: st.text("Blocked only")
                indicator: Rectangle {
                    x: onlyBlocked.leftPadding
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: 16
                    implicitHeight: 16
                    radius: 4
                    color: onlyBlocked.checked ? Theme.crimson : Theme.card
                    border.width: onlyBlocked.checked ? 0 : 1
                    border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.6)
                    Symbol {
                        anchors.centerIn: parent
                        visible: onlyBlocked.checked
                        name: "checkmark"
                        size: 11
                        color: Theme.onAccent
                    }
                }
                contentItem: StyledText {
                    leftPadding: onlyBlocked.indicator.width + 6
                    text: onlyBlocked.text
                    textStyle: "callout"
                    elide: Text.ElideNone
                    verticalAlignment: Text.AlignVCenter
                }
            }
            C.TextField {
                objectName: "filterField"
                Layout.preferredWidth: 220
                placeholderText: st.text("Filter")
                Accessible.name: placeholderText
                text: st.filter
                onTextEdited: st.filter = text
                color: Theme.ink
                placeholderTextColor: Theme.secondary
                font.pixelSize: TextStyles.size("subheadline")
                background: Rectangle {
                    radius: 6
                    color: Theme.card
                    border.width: 1
                    border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.45)
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.3) }

        // The column titles, at the table's widths.
        Row {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.topMargin: 6
            Repeater {
                model: st.columns
                StyledText {
                    required property string modelData
                    required property int index
                    width: page.columnWidth(index)
                    leftPadding: 6
                    text: modelData
                    textStyle: "caption"
                    font.weight: Font.DemiBold
                    secondary: true
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            // One row a time, each cell at its column's width; rows are made only as they show.
            ListView {
                id: table
                objectName: "blockedTable"
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: st
                // Rows a keystroke hides are kept for the rows it shows; and rows are made for
                // the visible area only, since a keystroke may show a screenful of new ones.
                reuseItems: true
                cacheBuffer: 0
                C.ScrollBar.vertical: PageScrollBar {}
                delegate: Row {
                    id: line
                    required property int index
                    required property var cells
                    required property bool refused
                    required property bool allowed
                    required property string host
                    objectName: "row." + host
                    height: 30
                    // Six cells written out rather than repeated: a row is made at each keystroke
                    // that shows it, and a repeater's own model and incubation add to its cost.
                    component Cell: StyledText {
                        property int column
                        width: page.columnWidth(column)
                        height: line.height
                        leftPadding: 6
                        rightPadding: 6
                        verticalAlignment: Text.AlignVCenter
                        text: line.cells[column]
                        maximumLineCount: 1
                        textStyle: "subheadline"
                    }
                    Cell { column: 0; elide: Text.ElideMiddle }
                    Cell { column: 1; secondary: true }
                    Cell { column: 2 }
                    Cell { column: 3 }
                    Cell { column: 4; secondary: true }
                    Cell {
                        column: 5
                        textStyle: "caption"
                        font.weight: Font.DemiBold
                        // The deep crimson reads too dark on the night background.
                        color: line.refused ? (Theme.dark ? Theme.crimson : Theme.brandDeep) : Theme.secondary
                    }
                    // "Allowed", or the Allow button.
                    Item {
                        width: page.columnWidth(6)
                        height: line.height
                        StyledText {
                            visible: line.allowed
                            anchors.fill: parent
                            leftPadding: 6
                            verticalAlignment: Text.AlignVCenter
                            text: line.cells[6]
                            textStyle: "caption"
                            secondary: true
                        }
                        PushButton {
                            objectName: "allow." + line.host
                            visible: !line.allowed
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.left: parent.left
                            anchors.leftMargin: 4
                            padding: 2
                            horizontalPadding: 8
                            text: line.cells[6]
                            Accessible.name: text + " " + line.host
                            onClicked: st.allow(line.index)
                        }
                    }
                }
            }
            ColumnLayout {
                objectName: "emptyOverlay"
                visible: st.emptyText !== ""
                anchors.centerIn: parent
                spacing: 6
                Symbol {
                    Layout.alignment: Qt.AlignHCenter
                    name: "checkmark.shield"
                    size: 34
                    color: Theme.secondary
                    Accessible.ignored: true
                }
                StyledText {
                    objectName: "emptyText"
                    Layout.alignment: Qt.AlignHCenter
                    text: st.emptyText
                    secondary: true
                    elide: Text.ElideNone
                }
            }
        }
    }

    // Traffic: the panel, made afresh when it replaces Blocked and when the page asks for it.
    Loader {
        id: traffic
        objectName: "trafficSegment"
        property int identity: -1
        active: st.segment === "traffic"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        function remake() {
            identity = st.trafficIdentity
            setSource(Pages.source("guardianPanel"), { "pageName": "guardianPanel", "inline": true })
        }
        onActiveChanged: if (active) remake()
        Component.onCompleted: if (active) remake()
        Connections {
            target: st
            function onChanged() { if (traffic.active && traffic.identity !== st.trafficIdentity) traffic.remake() }
        }
    }

    Loader {
        active: page.showRules
        sourceComponent: GuardianSheetWindow {
            objectName: "rulesSheet"
            transientParent: page.Window.window
            visible: true
            entry: "guardianRules"
            heading: st.text("Rules")
            doneText: st.text("Done")
            // The page's snapshot, both ways, and the stored categories switched off.
            onContentLoaded: content => st.bindRules(content)
            // Rules changed there show here at once.
            onClosing: { page.showRules = false; st.reload() }
        }
    }
    Loader {
        active: page.showProfiles
        sourceComponent: GuardianSheetWindow {
            objectName: "profilesSheet"
            transientParent: page.Window.window
            visible: true
            entry: "guardianProfiles"
            heading: st.text("Profiles")
            doneText: st.text("Done")
            onClosing: page.showProfiles = false
        }
    }
    Loader {
        active: page.showAsk
        sourceComponent: AskSheetWindow {
            transientParent: page.Window.window
            visible: true
            onClosing: page.showAsk = false
        }
    }
}
