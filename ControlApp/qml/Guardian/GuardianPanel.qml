import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Templates as T
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Shell
import SarnVPN.Firewall
import SarnVPN.Guardian

// The Guardian panel: the status card and the traffic header above the destination list, with
// Clear and refresh in the toolbar, the scan confirmation as a modal sheet, the scan report
// pushed on the panel's own stack, and Ask in the assistant's sheet. Drawing only: every rule is
// GuardianPanelState's.
Rectangle {
    id: panel
    objectName: "guardianPanel"
    property string pageName: "guardianPanel"
    // Set by the page that embeds the panel: only then it asks the tunnel every 5 seconds.
    property alias inline: st.inline
    readonly property alias panelState: st
    readonly property alias stack: stack
    color: Theme.pageBackground

    GuardianPanelState { id: st; active: panel.visible }

    function tone(name) { return Theme.named(name, Theme.dark) }
    function tinted(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }

    Shortcut {
        sequences: ["Ctrl+R", "F5"]
        enabled: panel.visible
        onActivated: st.refresh()
    }

    // The report is open while the model says so; going back says it no longer is.
    function syncReport() {
        if (st.openReport && stack.depth === 1) stack.push(reportPage)
        else if (!st.openReport && stack.depth > 1) stack.pop()
    }
    Connections {
        target: st
        function onFlagsChanged() { panel.syncReport() }
    }
    Component.onCompleted: syncReport()

    // The toolbar, 40 points: Clear leading (back on the report), the title, refresh trailing.
    Item {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 40
        PushButton {
            id: clearButton
            objectName: "clearButton"
            visible: stack.depth === 1
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: st.text("Clear")
            enabled: st.canClear
            onClicked: st.clear()
        }
        C.AbstractButton {
            id: back
            objectName: "reportBack"
            visible: stack.depth > 1
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: backRow.implicitWidth + 8
            implicitHeight: 28
            onClicked: st.openReport = false
            Accessible.name: st.text("Back")
            contentItem: Item {
                Row {
                    id: backRow
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Symbol { name: "chevron.backward"; size: 13; color: Theme.listTint; anchors.verticalCenter: parent.verticalCenter }
                    StyledText { text: st.text("Back"); color: Theme.listTint; elide: Text.ElideNone }
                }
            }
            background: Item {}
        }
        StyledText {
            objectName: "panelTitle"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - 2 * Math.max(clearButton.width, back.width) - 60)
            text: stack.depth > 1 ? (st.report.title ?? "") : st.title
            textStyle: "headline"
            Accessible.role: Accessible.Heading
        }
        C.AbstractButton {
            id: refresh
            objectName: "refreshButton"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 28
            implicitHeight: 28
            onClicked: st.refresh()
            Accessible.name: st.text("Refresh")
            contentItem: Item {
                Symbol { anchors.centerIn: parent; name: "arrow.clockwise"; size: 15; color: refresh.down ? Theme.secondary : Theme.ink }
            }
            background: Rectangle {
                radius: 6
                color: panel.tinted(Theme.ink, refresh.hovered ? 0.06 : 0)
            }
        }
    }

    C.StackView {
        id: stack
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        initialItem: mainPage
        // Pushing and popping is instant: nothing moves on its own.
        pushEnter: null
        pushExit: null
        popEnter: null
        popExit: null
    }

    Component {
        id: mainPage
        ColumnLayout {
            spacing: 12

            // The status card.
            Rectangle {
                objectName: "statusCard"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: cardRow.implicitHeight + 28
                radius: 12
                color: Theme.card
                Accessible.role: Accessible.StaticText
                Accessible.name: (st.card.on ? st.card.onTitle + ", " + st.card.blocked : st.card.title + ", " + st.card.offPill)
                                 + ", " + st.card.description
                RowLayout {
                    id: cardRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 14
                    spacing: 12
                    Rectangle {
                        objectName: "statusTile"
                        Layout.alignment: Qt.AlignTop
                        implicitWidth: 40
                        implicitHeight: 40
                        radius: 10
                        readonly property color tint: st.card.on ? Theme.crimson : Theme.inkMuted
                        color: panel.tinted(tint, 0.12)
                        Accessible.ignored: true
                        Symbol {
                            anchors.centerIn: parent
                            name: st.card.on ? "checkmark.shield.fill" : "shield.slash"
                            size: 22
                            color: parent.tint
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        spacing: 3
                        StyledText {
                            objectName: "cardTitle"
                            visible: st.card.on === true
                            Layout.fillWidth: true
                            text: st.card.onTitle ?? ""
                            textStyle: "headline"
                            font.weight: Font.Bold
                            Accessible.role: Accessible.Heading
                        }
                        StyledText {
                            objectName: "cardBlocked"
                            visible: st.card.on === true
                            Layout.fillWidth: true
                            text: st.card.blocked ?? ""
                            textStyle: "subheadline"
                            font.weight: Font.DemiBold
                        }
                        RowLayout {
                            visible: st.card.on !== true
                            spacing: 8
                            StyledText {
                                objectName: "cardOffTitle"
                                text: st.card.title ?? ""
                                textStyle: "headline"
                                font.weight: Font.Bold
                                Accessible.role: Accessible.Heading
                            }
                            GuardianPill {
                                objectName: "offPill"
                                text: st.card.offPill ?? ""
                                tint: Theme.inkMuted
                            }
                        }
                        StyledText {
                            objectName: "cardDescription"
                            Layout.fillWidth: true
                            text: st.card.description ?? ""
                            textStyle: "subheadline"
                            color: Theme.inkMuted
                            wrapMode: Text.WordWrap
                        }
                        StyledText {
                            objectName: "cardChecked"
                            visible: text !== ""
                            Layout.fillWidth: true
                            text: st.card.checked ?? ""
                            textStyle: "caption"
                            color: panel.tinted(Theme.inkMuted, 0.8)
                            wrapMode: Text.WordWrap
                        }
                    }
                }
            }

            // The traffic header.
            Rectangle {
                objectName: "trafficHeader"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: headerColumn.implicitHeight + 28
                radius: 12
                color: Theme.card
                ColumnLayout {
                    id: headerColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 14
                    spacing: 10
                    StyledText {
                        objectName: "countLine"
                        Layout.fillWidth: true
                        text: st.header.count ?? ""
                        textStyle: "headline"
                        Accessible.role: Accessible.Heading
                    }
                    StyledText {
                        objectName: "privacyLine"
                        Layout.fillWidth: true
                        text: st.header.privacy ?? ""
                        textStyle: "footnote"
                        color: Theme.inkMuted
                        wrapMode: Text.WordWrap
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        C.AbstractButton {
                            id: ask
                            objectName: "askButton"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            implicitHeight: 40
                            onClicked: st.asking = true
                            Accessible.name: st.header.ask ?? ""
                            contentItem: Item {
                                Row {
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Symbol {
                                        name: "bubble.left.and.text.bubble.right"
                                        size: 15
                                        color: Theme.listTint
                                        anchors.verticalCenter: parent.verticalCenter
                                        Accessible.ignored: true
                                    }
                                    StyledText {
                                        text: st.header.ask ?? ""
                                        textStyle: "subheadline"
                                        font.weight: Font.DemiBold
                                        color: Theme.listTint
                                        elide: Text.ElideNone
                                    }
                                }
                            }
                            background: Rectangle {
                                radius: 10
                                color: panel.tinted(Theme.listTint, ask.down ? 0.2 : ask.hovered ? 0.14 : 0.1)
                            }
                        }
                        C.AbstractButton {
                            id: scan
                            objectName: "scanButton"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            implicitHeight: 40
                            enabled: st.header.scanEnabled === true
                            opacity: st.header.scanDimmed ? 0.5 : 1
                            onClicked: st.confirming = true
                            Accessible.name: st.header.scanLabel ?? ""
                            readonly property color ink: enabled ? Theme.onAccent : Theme.secondary
                            contentItem: Item {
                                Row {
                                    anchors.centerIn: parent
                                    spacing: 6
                                    BusySpinner {
                                        visible: st.header.scanning === true
                                        busy: visible
                                        anchors.verticalCenter: parent.verticalCenter
                                    }
                                    Symbol {
                                        visible: st.header.scanning !== true
                                        name: "magnifyingglass"
                                        size: 14
                                        color: scan.ink
                                        anchors.verticalCenter: parent.verticalCenter
                                        Accessible.ignored: true
                                    }
                                    StyledText {
                                        objectName: "scanLabel"
                                        text: st.header.scanLabel ?? ""
                                        textStyle: "subheadline"
                                        font.weight: Font.DemiBold
                                        color: scan.ink
                                        elide: Text.ElideNone
                                    }
                                }
                            }
                            background: Rectangle {
                                radius: 10
                                color: scan.enabled ? (scan.down ? Theme.brandDeep : Theme.crimson)
                                                    : panel.tinted(Theme.secondary, 0.16)
                            }
                        }
                    }
                    RowLayout {
                        objectName: "statusLine"
                        visible: st.header.status !== "none"
                        Layout.fillWidth: true
                        spacing: 5
                        readonly property bool error: st.header.status === "error"
                        Symbol {
                            visible: parent.error
                            name: "exclamationmark.circle"
                            size: 13
                            color: panel.tone("orange")
                            Layout.alignment: Qt.AlignTop
                        }
                        StyledText {
                            objectName: "statusText"
                            Layout.fillWidth: true
                            text: st.header.statusText ?? ""
                            textStyle: "footnote"
                            color: parent.error ? panel.tone("orange") : Theme.inkMuted
                            wrapMode: Text.WordWrap
                        }
                    }
                    C.AbstractButton {
                        id: lastScan
                        objectName: "lastScanLink"
                        visible: st.header.lastScan === true
                        Layout.fillWidth: true
                        implicitHeight: 30
                        onClicked: st.openReport = true
                        Accessible.name: (st.header.lastScanTitle ?? "") + ", " + (st.header.scannedAgo ?? "")
                        contentItem: RowLayout {
                            spacing: 6
                            StyledText {
                                text: st.header.lastScanTitle ?? ""
                                textStyle: "subheadline"
                                font.weight: Font.DemiBold
                                elide: Text.ElideNone
                            }
                            Item { Layout.fillWidth: true }
                            StyledText {
                                objectName: "scannedAgo"
                                text: st.header.scannedAgo ?? ""
                                textStyle: "footnote"
                                color: Theme.inkMuted
                                elide: Text.ElideNone
                            }
                            Symbol { name: "chevron.forward"; size: 11; color: Theme.inkMuted }
                        }
                        background: Rectangle {
                            radius: 6
                            color: panel.tinted(Theme.ink, lastScan.hovered ? 0.05 : 0)
                        }
                    }
                }
            }

            // The destinations.
            Rectangle {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.bottomMargin: 16
                Layout.minimumHeight: 160
                radius: 12
                color: Theme.card
                GuardianTrafficList {
                    anchors.fill: parent
                    anchors.margins: 10
                    panel: st
                }
            }
        }
    }

    Component {
        id: reportPage
        ListView {
            id: reportList
            objectName: "scanReport"
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            leftMargin: 16
            rightMargin: 16
            bottomMargin: 16
            spacing: 6
            model: st.reportRows
            header: Item {
                width: reportList.width - 32
                height: summary.implicitHeight + 12
                Rectangle {
                    id: summary
                    objectName: "reportSummary"
                    width: parent.width
                    implicitHeight: summaryColumn.implicitHeight + 28
                    radius: 12
                    color: Theme.card
                    ColumnLayout {
                        id: summaryColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 14
                        spacing: 8
                        StyledText {
                            objectName: "summaryLine"
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: st.report.summary ?? ""
                            textStyle: "headline"
                            wrapMode: Text.WordWrap
                            Accessible.role: Accessible.Heading
                        }
                        StyledText {
                            visible: text !== ""
                            text: st.report.scannedAgo ?? ""
                            textStyle: "footnote"
                            color: Theme.inkMuted
                        }
                        RowLayout {
                            spacing: 10
                            C.AbstractButton {
                                id: rescan
                                objectName: "rescanButton"
                                enabled: st.report.rescanEnabled === true
                                implicitWidth: rescanRow.implicitWidth + 24
                                implicitHeight: 32
                                onClicked: st.rescan()
                                Accessible.name: st.report.rescan ?? ""
                                contentItem: Item {
                                    Row {
                                        id: rescanRow
                                        anchors.centerIn: parent
                                        spacing: 6
                                        BusySpinner {
                                            visible: st.report.scanning === true
                                            busy: visible
                                            anchors.verticalCenter: parent.verticalCenter
                                        }
                                        StyledText {
                                            text: st.report.rescan ?? ""
                                            textStyle: "subheadline"
                                            font.weight: Font.DemiBold
                                            color: Theme.listTint
                                            elide: Text.ElideNone
                                        }
                                    }
                                }
                                opacity: enabled ? 1 : 0.45
                                background: Rectangle {
                                    radius: 8
                                    color: panel.tinted(Theme.listTint, rescan.down ? 0.2 : rescan.hovered ? 0.14 : 0.1)
                                }
                            }
                            StyledText {
                                objectName: "rescanHint"
                                visible: text !== ""
                                Layout.fillWidth: true
                                text: st.report.rescanHint ?? ""
                                textStyle: "footnote"
                                color: Theme.inkMuted
                                wrapMode: Text.WordWrap
                            }
                        }
                        RowLayout {
                            objectName: "reportError"
                            visible: (st.report.error ?? "") !== ""
                            Layout.fillWidth: true
                            spacing: 5
                            Symbol { name: "exclamationmark.circle"; size: 13; color: panel.tone("orange"); Layout.alignment: Qt.AlignTop }
                            StyledText {
                                Layout.fillWidth: true
                                text: st.report.error ?? ""
                                textStyle: "footnote"
                                color: panel.tone("orange")
                                wrapMode: Text.WordWrap
                            }
                        }
                    }
                }
            }
            delegate: Loader {
                required property var modelData
                width: reportList.width - 32
                sourceComponent: modelData.kind === "section" ? sectionHeader : itemRow
            }
            Component {
                id: sectionHeader
                StyledText {
                    readonly property var row: parent.modelData
                    objectName: "section." + row.title
                    topPadding: 10
                    leftPadding: 4
                    text: row.title
                    textStyle: "footnote"
                    font.weight: Font.DemiBold
                    color: Theme.inkMuted
                }
            }
            Component {
                id: itemRow
                Rectangle {
                    id: card
                    readonly property var row: parent.modelData
                    objectName: "reportItem." + row.host
                    implicitHeight: itemLayout.implicitHeight + 20
                    radius: 10
                    color: Theme.card
                    RowLayout {
                        id: itemLayout
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.margins: 12
                        spacing: 10
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            spacing: 4
                            // The host at its own width, cut in the middle only when the pill needs the room.
                            Item {
                                Layout.fillWidth: true
                                implicitHeight: Math.max(host.implicitHeight, pill.implicitHeight)
                                StyledText {
                                    id: host
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: Math.min(implicitWidth, parent.width - pill.width - 6)
                                    text: card.row.host
                                    font.weight: Font.DemiBold
                                    elide: Text.ElideMiddle
                                    maximumLineCount: 1
                                }
                                GuardianPill {
                                    id: pill
                                    x: host.width + 6
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: card.row.pill.text
                                    tint: panel.tone(card.row.pill.color)
                                }
                            }
                            Repeater {
                                model: card.row.context
                                StyledText {
                                    required property string modelData
                                    required property int index
                                    Layout.fillWidth: true
                                    text: modelData
                                    textStyle: "footnote"
                                    font.weight: index === 0 ? Font.DemiBold : Font.Normal
                                    color: index === 0 ? Theme.ink : Theme.inkMuted
                                    wrapMode: Text.WordWrap
                                }
                            }
                            StyledText {
                                visible: text !== ""
                                Layout.fillWidth: true
                                text: card.row.insight
                                textStyle: "subheadline"
                                color: panel.tinted(Theme.ink, 0.8)
                                wrapMode: Text.WordWrap
                            }
                        }
                        StyledText {
                            objectName: "blocked." + card.row.host
                            visible: card.row.control === "blocked"
                            Layout.leftMargin: 6
                            text: card.row.blockText
                            textStyle: "subheadline"
                            font.weight: Font.DemiBold
                            color: Theme.inkMuted
                            elide: Text.ElideNone
                        }
                        C.AbstractButton {
                            id: blockButton
                            objectName: "block." + card.row.host
                            visible: card.row.control === "block"
                            Layout.leftMargin: 6
                            implicitWidth: blockLabel.implicitWidth + 24
                            implicitHeight: 30
                            onClicked: st.block(card.row.index)
                            Accessible.name: card.row.host
                            contentItem: Item {
                                StyledText {
                                    id: blockLabel
                                    anchors.centerIn: parent
                                    text: card.row.blockText
                                    textStyle: "subheadline"
                                    font.weight: Font.DemiBold
                                    color: Theme.listTint
                                    elide: Text.ElideNone
                                }
                            }
                            background: Rectangle {
                                radius: 8
                                color: panel.tinted(Theme.listTint, blockButton.down ? 0.2 : blockButton.hovered ? 0.14 : 0.1)
                            }
                        }
                    }
                }
            }
        }
    }

    // The scan confirmation: modal over the window, at least 520 × 420.
    C.Popup {
        id: confirm
        objectName: "scanConfirm"
        parent: T.Overlay.overlay
        modal: true
        visible: st.confirming
        onClosed: st.confirming = false
        closePolicy: C.Popup.CloseOnEscape
        anchors.centerIn: parent
        width: Math.max(520, Math.min(640, (parent ? parent.width : 520) - 40))
        height: Math.max(420, Math.min(620, (parent ? parent.height : 420) - 40))
        padding: 20
        background: Rectangle { radius: 14; color: Theme.pageBackground; border.width: 1; border.color: panel.tinted(Theme.secondary, 0.35) }
        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.3) }
        contentItem: ColumnLayout {
            spacing: 12
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: confirmHeader.implicitHeight + 24
                radius: 12
                color: Theme.card
                ColumnLayout {
                    id: confirmHeader
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 12
                    spacing: 8
                    StyledText {
                        objectName: "confirmTitle"
                        Layout.fillWidth: true
                        text: st.confirm.title ?? ""
                        textStyle: "title3"
                        font.weight: Font.Bold
                        wrapMode: Text.WordWrap
                        Accessible.role: Accessible.Heading
                    }
                    StyledText {
                        Layout.fillWidth: true
                        text: st.confirm.background ?? ""
                        textStyle: "subheadline"
                        wrapMode: Text.WordWrap
                    }
                    StyledText {
                        objectName: "confirmSends"
                        Layout.fillWidth: true
                        text: st.confirm.sends ?? ""
                        textStyle: "footnote"
                        color: Theme.inkMuted
                        wrapMode: Text.WordWrap
                    }
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.fillHeight: true
                radius: 12
                color: Theme.card
                ListView {
                    id: hosts
                    objectName: "confirmHosts"
                    anchors.fill: parent
                    anchors.margins: 8
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: st.confirmHosts
                    delegate: StyledText {
                        required property string modelData
                        width: hosts.width
                        topPadding: 4
                        bottomPadding: 4
                        leftPadding: 6
                        rightPadding: 6
                        text: modelData
                        textStyle: "subheadline"
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                    }
                    C.ScrollBar.vertical: PageScrollBar {}
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Item { Layout.fillWidth: true }
                PushButton {
                    objectName: "confirmCancel"
                    text: st.confirm.cancel ?? ""
                    onClicked: st.confirming = false
                }
                PushButton {
                    objectName: "confirmSend"
                    prominent: true
                    text: st.confirm.send ?? ""
                    onClicked: st.send()
                }
            }
        }
    }

    // The assistant's sheet while the traffic model asks for it.
    Loader {
        active: st.asking
        sourceComponent: AskSheetWindow {
            transientParent: panel.Window.window
            visible: true
            onClosing: st.asking = false
        }
    }
}
