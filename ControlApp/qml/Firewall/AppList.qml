import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style

// The app list: the filter field, one row per app, the empty overlay and the footer.
ColumnLayout {
    id: list
    property var pageState
    spacing: 0

    function tint(name) {
        switch (name) {
        case "brandCrimson": return Theme.crimson
        case "deepCrimson": return Theme.brandDeep
        case "green": return Theme.green
        case "orange": return Theme.orange
        }
        return Theme.secondary
    }

    TextField {
        objectName: "appFilter"
        Layout.fillWidth: true
        Layout.margins: 10
        placeholderText: (list.pageState.texts.filterPlaceholder ?? "")
        text: list.pageState.filter
        onTextEdited: list.pageState.filter = text
        color: Theme.ink
        placeholderTextColor: Theme.secondary
        background: Rectangle {
            radius: 6
            color: Theme.card
            border.width: 1
            border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.45)
        }
    }
    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        ListView {
            id: rows
            objectName: "appRows"
            anchors.fill: parent
            clip: true
            model: list.pageState.apps
            delegate: Rectangle {
                id: row
                objectName: "appRow." + modelData.id
                width: rows.width
                height: 44
                radius: 6
                color: modelData.id === list.pageState.selected
                       ? Qt.rgba(Theme.crimson.r, Theme.crimson.g, Theme.crimson.b, 0.14) : "transparent"
                MouseArea { anchors.fill: parent; onClicked: list.pageState.selected = modelData.id }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    anchors.topMargin: 2
                    anchors.bottomMargin: 2
                    spacing: 10
                    AppIcon { size: 28; reference: modelData.icon }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        StyledText { text: modelData.name; font.weight: Font.Medium; Layout.fillWidth: true }
                        StyledText { text: modelData.summary; textStyle: "caption"; secondary: true; Layout.fillWidth: true }
                    }
                    Symbol {
                        objectName: "routeMark"
                        visible: modelData.routeSymbol !== undefined
                        name: modelData.routeSymbol || ""
                        size: 13
                        color: list.tint(modelData.routeColour)
                    }
                    Symbol {
                        objectName: "policyMark"
                        visible: modelData.policySymbol !== undefined
                        name: modelData.policySymbol || ""
                        size: 13
                        color: list.tint(modelData.policyColour)
                    }
                    Rectangle {
                        objectName: "badge"
                        visible: modelData.badge !== undefined
                        implicitWidth: badgeText.implicitWidth + 12
                        implicitHeight: badgeText.implicitHeight + 4
                        radius: height / 2
                        color: Theme.brandDeep
                        StyledText {
                            id: badgeText
                            anchors.centerIn: parent
                            text: modelData.badge || ""
                            textStyle: "caption"
                            color: "white"
                        }
                    }
                }
            }
        }
        Column {
            objectName: "emptyOverlay"
            anchors.centerIn: parent
            spacing: 6
            visible: list.pageState.emptyOverlay
            Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "app.dashed"; size: 34; color: Theme.secondary }
            StyledText { text: (list.pageState.texts.empty ?? ""); secondary: true }
        }
    }
    Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.secondary; opacity: 0.3 }
    StyledText {
        objectName: "appFooter"
        Layout.fillWidth: true
        Layout.margins: 10
        text: list.pageState.footer
        textStyle: "caption"
        secondary: true
    }
}
