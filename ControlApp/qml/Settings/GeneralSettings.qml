import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Settings

// The General tab: login item and connect at launch, routing, the firewall's notifications,
// appearance and the keyboard shortcuts.
Flickable {
    id: page
    objectName: "generalSettings"
    readonly property alias settingsState: general

    contentWidth: width
    contentHeight: column.implicitHeight + 40
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    // Each time the tab is shown the notification status is read again; it starts shown.
    onVisibleChanged: if (visible) general.appeared()
    Component.onCompleted: if (visible) general.appeared()

    GeneralSettingsState { id: general }

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: page.width - 40
        spacing: 18

        FormSection {
            SettingsToggle {
                objectName: "openAtLogin"
                text: general.text("Open at login")
                on: general.launchAtLogin
                onFlipped: on => general.setLaunchAtLogin(on)
            }
            SettingsToggle {
                objectName: "connectOnLaunch"
                text: general.connectOnLaunchLabel
                on: general.connectOnLaunch
                onFlipped: on => general.connectOnLaunch = on
            }
            StyledText {
                objectName: "loginError"
                visible: general.loginError !== ""
                Layout.fillWidth: true
                text: general.loginError
                textStyle: "caption"
                color: Theme.error
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }

        FormSection {
            title: general.text("Routing")
            StyledText { text: general.text("When connected") }
            Repeater {
                model: general.routeOptions
                delegate: RadioOption {
                    required property var modelData
                    objectName: "route." + modelData.value
                    Layout.leftMargin: 8
                    text: modelData.title
                    selected: general.routeMode === modelData.value
                    onClicked: general.routeMode = modelData.value
                }
            }
            StyledText {
                Layout.fillWidth: true
                text: general.routingCaption
                textStyle: "caption"
                secondary: true
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
            SettingsToggle {
                objectName: "protectOnly"
                visible: general.hasProtection
                Layout.topMargin: 6
                text: general.protectOnlyLabel
                on: general.protectOnly
                onFlipped: on => general.setProtectOnly(on)
            }
            StyledText {
                objectName: "protectOnlyCaption"
                visible: general.hasProtection
                Layout.fillWidth: true
                text: general.protectOnlyCaption
                textStyle: "caption"
                secondary: true
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }

        FormSection {
            title: general.text("Firewall")
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                StyledText {
                    Layout.fillWidth: true
                    text: general.text("Notifications for connection questions")
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                }
                StyledText {
                    objectName: "notificationStatus"
                    text: general.notificationStatus
                    secondary: true
                }
                PushButton {
                    objectName: "notificationAction"
                    visible: general.notificationAction !== "none"
                    text: general.notificationActionTitle
                    onClicked: general.runNotificationAction()
                }
            }
            StyledText {
                Layout.fillWidth: true
                text: general.text("With the window closed, an app's connection the firewall paused arrives as a notification with Allow and Block.")
                textStyle: "caption"
                secondary: true
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }

        FormSection {
            RowLayout {
                Layout.fillWidth: true
                StyledText {
                    Layout.fillWidth: true
                    text: general.text("Appearance")
                }
                SegmentedPicker {
                    objectName: "appearance"
                    options: general.themeOptions
                    value: general.theme
                    onPicked: value => general.theme = value
                }
            }
        }

        FormSection {
            title: general.text("Keyboard")
            Repeater {
                model: general.keyboardRows
                delegate: RowLayout {
                    required property var modelData
                    required property int index
                    objectName: "keyboard." + index
                    Layout.fillWidth: true
                    // A list such as "Home · Shield+ · Apps" wraps between its items, never inside
                    // one, and a separator stays with the item before it.
                    Flow {
                        id: items
                        objectName: "label"
                        readonly property string text: modelData.label
                        readonly property var parts: text.split(" \u00b7 ")
                        Layout.fillWidth: true
                        spacing: 4
                        Repeater {
                            model: items.parts
                            delegate: StyledText {
                                required property string modelData
                                required property int index
                                objectName: "item." + index
                                width: Math.min(implicitWidth, items.width)
                                text: modelData + (index < items.parts.length - 1 ? " \u00b7" : "")
                            }
                        }
                    }
                    StyledText {
                        objectName: "value"
                        text: modelData.value
                        secondary: true
                    }
                }
            }
        }
    }
}
