import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style

// The selected app: its name and id, the Route and Policy pickers, its destinations with a host
// rule each, and "Forget rules for …"; a placeholder when no app is selected.
Item {
    id: detail
    property var pageState
    readonly property var d: pageState.detail

    function dotColour(name) {
        return name === "deepCrimson" ? Theme.brandDeep : name === "orange" ? Theme.orange : Theme.green
    }

    Column {
        objectName: "detailPlaceholder"
        anchors.centerIn: parent
        spacing: 8
        visible: !detail.d.present
        Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "app.badge.checkmark"; size: 40; color: Theme.secondary }
        StyledText { text: (detail.pageState.texts.selectAnApp ?? ""); secondary: true }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: detail.d.present === true

        GridLayout {
            id: header
            Layout.fillWidth: true
            Layout.margins: 16
            // One line when the header and the controls fit, else the controls below.
            readonly property bool oneLine: width >= nameColumn.implicitWidth + 62 + 24 + controls.implicitWidth
            columns: oneLine ? 2 : 1
            columnSpacing: 24
            rowSpacing: 12
            RowLayout {
                spacing: 14
                Layout.fillWidth: true
                AppIcon { objectName: "detailIcon"; size: 48; reference: detail.d.icon || "" }
                ColumnLayout {
                    id: nameColumn
                    spacing: 2
                    Layout.fillWidth: true
                    StyledText { objectName: "detailName"; text: detail.d.name || ""; textStyle: "title2"; font.weight: Font.DemiBold; Layout.fillWidth: true }
                    StyledText {
                        objectName: "detailId"
                        text: detail.d.id || ""
                        textStyle: "caption"
                        secondary: true
                        font.family: "monospace"
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                    }
                }
            }
            RowLayout {
                id: controls
                spacing: 14
                Picker {
                    objectName: "routePicker"
                    title: (detail.pageState.texts.route ?? "")
                    options: detail.d.routeOptions || []
                    current: detail.d.routeIndex || 0
                    enabled: detail.d.routeEnabled === true
                    tooltip: detail.d.routeTooltip || ""
                    onChosen: index => detail.pageState.setRoute(index)
                }
                Picker {
                    objectName: "policyPicker"
                    title: (detail.pageState.texts.policy ?? "")
                    options: detail.d.policyOptions || []
                    current: detail.d.policyIndex || 0
                    tooltip: detail.d.policyTooltip || ""
                    onChosen: index => detail.pageState.setPolicy(index)
                }
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.secondary; opacity: 0.3 }

        // The destination table: the columns of the layout for its width.
        Item {
            id: table
            objectName: "destinationTable"
            Layout.fillWidth: true
            Layout.fillHeight: true
            onWidthChanged: detail.pageState.tableWidth = width
            Component.onCompleted: detail.pageState.tableWidth = width
            readonly property var cols: detail.pageState.columns
            function columnWidth(i) {
                if (!cols[i]) return 0
                if (!cols[i].minimum) return cols[i].width
                let fixed = 0
                for (let k = 0; k < cols.length; ++k) if (k !== i) fixed += cols[k].width
                return Math.max(cols[i].width, width - fixed - 20)
            }
            Row {
                id: heading
                x: 10
                height: 24
                Repeater {
                    model: table.cols
                    StyledText {
                        width: table.columnWidth(index)
                        height: 24
                        verticalAlignment: Text.AlignVCenter
                        text: modelData.title
                        textStyle: "caption"
                        secondary: true
                    }
                }
            }
            ListView {
                objectName: "destinationRows"
                anchors.fill: parent
                anchors.topMargin: 24
                clip: true
                model: detail.pageState.destinations
                delegate: Row {
                    id: drow
                    objectName: "destination." + modelData.id
                    x: 10
                    height: 30
                    readonly property var cell: modelData
                    Repeater {
                        model: table.cols.length
                        Item {
                            width: table.columnWidth(index)
                            height: 30
                            readonly property string column: detail.pageState.layout === "wide"
                                ? ["host", "port", "count", "last", "why", "rule"][index]
                                : detail.pageState.layout === "medium" ? ["host", "port", "last", "rule"][index]
                                                                       : ["host", "port", "rule"][index]
                            Row {
                                visible: column === "host"
                                anchors.verticalCenter: parent.verticalCenter
                                width: parent.width - 6
                                spacing: 6
                                Rectangle { width: 8; height: 8; radius: 4; anchors.verticalCenter: parent.verticalCenter; color: detail.dotColour(drow.cell.dot) }
                                // The host first; the details take what is left, at most 40 %.
                                StyledText {
                                    id: hostText
                                    text: drow.cell.host
                                    elide: Text.ElideMiddle
                                    width: Math.min(implicitWidth, parent.width - 14
                                                    - (details.visible ? Math.min(details.implicitWidth, parent.width * 0.4) + 6 : 0))
                                }
                                StyledText {
                                    id: details
                                    visible: text !== ""
                                    text: drow.cell.details
                                    textStyle: "caption"
                                    secondary: true
                                    width: Math.max(0, parent.width - 14 - hostText.width - 6)
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                            StyledText {
                                visible: column === "port" || column === "count" || column === "last" || column === "why"
                                anchors.verticalCenter: parent.verticalCenter
                                width: parent.width - 6
                                secondary: column === "last" || column === "why"
                                text: visible ? drow.cell[column] : ""
                            }
                            Picker {
                                visible: column === "rule"
                                anchors.verticalCenter: parent.verticalCenter
                                width: parent.width - 6
                                options: (detail.pageState.texts.ruleChoices ?? [])
                                current: drow.cell.ruleIndex
                                onChosen: index => detail.pageState.setHostRule(drow.cell.host, index)
                            }
                            ToolTip.visible: column === "host" && hostHover.containsMouse
                            ToolTip.text: drow.cell.tooltip
                            MouseArea { id: hostHover; anchors.fill: parent; hoverEnabled: true; acceptedButtons: Qt.NoButton; visible: column === "host" }
                        }
                    }
                }
            }
        }

        Rectangle { visible: detail.d.hasRule === true; Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.secondary; opacity: 0.3 }
        RowLayout {
            visible: detail.d.hasRule === true
            Layout.fillWidth: true
            Layout.margins: 10
            Item { Layout.fillWidth: true }
            StyledText {
                objectName: "forgetRules"
                text: detail.d.forgetTitle || ""
                color: Theme.accentText
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: detail.pageState.forget() }
            }
        }
    }
}
