import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Shell
import SarnVPN.Style
import SarnVPN.Settings

// The settings window's content: a bar of tabs ("General", the brand's protection name when it
// has one, "Diagnostics") above the chosen tab. Every tab stays made while the window is open.
Rectangle {
    id: view
    property string pageName: "settings"
    property string currentTab: "general"
    readonly property alias windowState: windowState

    objectName: "settingsView"
    color: Theme.appBackground

    SettingsWindowState { id: windowState }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "tabBar"
            Layout.fillWidth: true
            implicitHeight: 62
            color: Theme.card

            Row {
                anchors.centerIn: parent
                spacing: 4
                Repeater {
                    model: windowState.tabs
                    delegate: Item {
                        id: tab
                        required property var modelData
                        readonly property bool chosen: view.currentTab === modelData.id
                        objectName: "tab." + modelData.id
                        width: Math.max(78, caption.implicitWidth + 20)
                        height: 52

                        Rectangle {
                            anchors.fill: parent
                            radius: 7
                            color: tab.chosen ? Qt.rgba(Theme.windowTint.r, Theme.windowTint.g, Theme.windowTint.b, 0.13) : "transparent"
                        }
                        Symbol {
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 7
                            name: tab.modelData.symbol
                            size: 20
                            color: tab.chosen ? Theme.windowTint : Theme.secondary
                        }
                        StyledText {
                            id: caption
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 31
                            text: tab.modelData.title
                            textStyle: "caption"
                            color: tab.chosen ? Theme.windowTint : Theme.ink
                        }
                        TapHandler { onTapped: view.currentTab = tab.modelData.id }
                    }
                }
            }
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 1
                color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.25)
            }
        }

        StackLayout {
            objectName: "tabs"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: view.currentTab === "diagnostics" ? 2 : view.currentTab === "protection" ? 1 : 0

            GeneralSettings { objectName: "generalSettings" }
            Loader {
                id: protection
                objectName: "protectionTab"
                active: windowState.tabs.length === 3
                // The protection feature's rules page, through the page registry; it starts from the
                // switched-off categories stored now.
                Component.onCompleted: setSource(Pages.source("guardianRules"), { "pageName": "guardianRules" })
                onLoaded: if (item.offMask !== undefined) item.offMask = windowState.categoriesOffMask
            }
            DiagnosticsSettings { objectName: "diagnosticsSettings" }
        }
    }
}
