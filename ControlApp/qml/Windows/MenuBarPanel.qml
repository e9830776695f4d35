import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Windows

// The tray panel's content: status and connected time, the connect button, the region, the rates
// while connected, the protection count, waiting questions, and the way to the other windows.
Item {
    id: panel
    objectName: "menuBarPanel"
    property string pageName
    readonly property bool shown: Window.window !== null && Window.window.visible

    implicitWidth: 320
    implicitHeight: column.implicitHeight + 28

    WindowState { id: status }

    // Return is the panel's default action, as the connect button's.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: status.connectEnabled
        onActivated: status.toggle()
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.3)
    }
    component InfoRow: RowLayout {
        id: info
        property string symbol
        property string title
        property string value
        Layout.fillWidth: true
        Symbol {
            Layout.preferredWidth: 18
            name: info.symbol
            size: 14
            color: Theme.secondary
            Accessible.ignored: true
        }
        StyledText { text: info.title; textStyle: "callout"; elide: Text.ElideNone }
        Item { Layout.fillWidth: true }
        StyledText {
            objectName: "value"
            text: info.value
            textStyle: "callout"
            secondary: true
            horizontalAlignment: Text.AlignRight
            Layout.maximumWidth: 180
        }
    }
    // A row that opens a page: the whole rectangle takes the click.
    component LinkRow: Item {
        id: link
        property string symbol
        property color symbolColor: Theme.secondary
        property string title
        property bool strong: false
        property string value
        signal clicked()
        Layout.fillWidth: true
        implicitHeight: Math.max(22, linkLayout.implicitHeight)
        Rectangle {
            anchors.fill: parent
            anchors.margins: -4
            radius: 6
            color: hover.hovered ? Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.12) : "transparent"
        }
        RowLayout {
            id: linkLayout
            anchors.fill: parent
            Symbol {
                Layout.preferredWidth: 18
                name: link.symbol
                size: 14
                color: link.symbolColor
                Accessible.ignored: true
            }
            StyledText {
                objectName: "title"
                Layout.fillWidth: true
                text: link.title
                textStyle: "callout"
                font.weight: link.strong ? Font.DemiBold : Font.Normal
            }
            StyledText { objectName: "value"; text: link.value; textStyle: "callout"; secondary: true; elide: Text.ElideNone }
            Symbol { name: "chevron.forward"; size: 9; color: Theme.secondary; Accessible.ignored: true }
        }
        HoverHandler { id: hover }
        TapHandler { onTapped: link.clicked() }
        Accessible.role: Accessible.Button
        Accessible.name: title + ", " + value
        Accessible.onPressAction: clicked()
    }
    component FooterButton: Button {
        id: footer
        flat: true
        padding: 4
        contentItem: StyledText {
            text: footer.text
            textStyle: "callout"
            color: footer.pressed ? Theme.secondary : Theme.ink
            elide: Text.ElideNone
        }
        background: Rectangle {
            radius: 5
            color: footer.hovered ? Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.12) : "transparent"
        }
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12

        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            spacing: 10
            Symbol {
                objectName: "headerSymbol"
                name: status.headerSymbol
                size: 22
                color: StatusColors.of(status.headerRole)
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                StyledText { text: status.displayName; textStyle: "headline"; Layout.fillWidth: true }
                StyledText {
                    objectName: "panelStatus"
                    text: status.statusText
                    textStyle: "callout"
                    color: StatusColors.of(status.statusRole)
                }
            }
            StyledText {
                id: timer
                objectName: "timer"
                visible: status.showsTimer
                textStyle: "callout"
                secondary: true
                elide: Text.ElideNone
                // One 1 Hz timer, only while the panel shows and the tunnel is connected.
                Timer {
                    objectName: "timerTick"
                    interval: 1000
                    repeat: true
                    triggeredOnStart: true
                    running: status.showsTimer && panel.shown
                    onTriggered: timer.text = status.timerText()
                }
            }
        }

        Button {
            id: connect
            objectName: "connectButton"
            Layout.fillWidth: true
            enabled: status.connectEnabled
            text: status.connectTitle
            topPadding: 10
            bottomPadding: 10
            onClicked: status.toggle()
            readonly property color tint: status.connectTint === "secondary" ? Theme.secondary : Theme.crimson
            // Disabled: the tint faded into the panel, with text that stays readable on it.
            readonly property color fill: enabled ? tint : Theme.disabledFill(tint, Theme.dark)
            contentItem: StyledText {
                objectName: "connectTitle"
                text: connect.text
                textStyle: "body"
                font.weight: Font.DemiBold
                // White on the crimson and the light grey; ink on the pale grey of the dark look.
                color: !connect.enabled ? Theme.disabledText(connect.fill, Theme.dark)
                                        : connect.tint.hslLightness > 0.6 ? Theme.appBackground : "white"
                horizontalAlignment: Text.AlignHCenter
            }
            background: Rectangle {
                objectName: "connectFill"
                radius: 8
                color: connect.down ? Qt.darker(connect.fill, 1.15) : connect.fill
            }
            Accessible.name: text
        }

        // A failure stays until it is dismissed or the next connect.
        RowLayout {
            Layout.fillWidth: true
            visible: status.hasErrorLine
            spacing: 6
            StyledText {
                objectName: "panelError"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                text: status.errorLine
                textStyle: "caption"
                color: Theme.error
                wrapMode: Text.Wrap
                maximumLineCount: 3
            }
            FooterButton {
                objectName: "dismissError"
                Layout.alignment: Qt.AlignTop
                text: status.dismissTitle
                onClicked: status.dismissError()
            }
        }

        Divider {}

        InfoRow {
            objectName: "regionRow"
            symbol: status.region.symbol || ""
            title: status.region.title || ""
            value: status.region.value || ""
        }
        Repeater {
            model: status.rates
            delegate: InfoRow {
                required property var modelData
                objectName: "rate." + modelData.symbol
                symbol: modelData.symbol
                title: modelData.title
                value: modelData.value
            }
        }
        LinkRow {
            objectName: "protectionRow"
            visible: status.protection.title !== undefined
            symbol: "checkmark.shield"
            title: status.protection.title || ""
            value: status.protection.value || ""
            onClicked: status.open("protection")
        }
        LinkRow {
            objectName: "asksRow"
            visible: status.asks.title !== undefined
            symbol: "questionmark.circle.fill"
            symbolColor: Theme.crimson
            strong: true
            title: status.asks.title || ""
            value: status.asks.value || ""
            onClicked: status.open("apps")
        }

        Divider {}

        RowLayout {
            objectName: "footer"
            Layout.fillWidth: true
            FooterButton { objectName: "openButton"; text: status.openTitle; onClicked: status.openMain() }
            Item { Layout.fillWidth: true }
            FooterButton { objectName: "settingsButton"; text: status.settingsTitle; onClicked: status.openSettings() }
            FooterButton { objectName: "quitButton"; text: status.quitTitle; onClicked: status.quit() }
        }
    }
}
