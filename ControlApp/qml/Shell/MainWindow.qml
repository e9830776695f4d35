import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Shell
import SarnVPN.Style

// The main window "main": menus, a sidebar of the brand's pages, and the page shown.
ShellWindow {
    id: window
    objectName: "main"
    title: Shell.displayName
    width: 1040
    height: 760
    minimumWidth: 860
    minimumHeight: 620

    onVisibleChanged: if (visible) Shell.mainWindowAppeared()

    menuBar: MenuBar {
        objectName: "menuBar"
        delegate: MenuBarItem {
            id: barItem
            contentItem: StyledText {
                text: barItem.text
                color: Theme.ink
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitHeight: 30
                color: barItem.highlighted ? Theme.card : "transparent"
            }
        }
        background: Rectangle {
            implicitHeight: 30
            color: Theme.appBackground
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 1
                color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.25)
            }
        }

        Menu {
            objectName: "appMenu"
            title: Shell.displayName
            ShellMenuItem {
                objectName: "settingsItem"
                text: Shell.settingsItemTitle
                onTriggered: Shell.openSettings()
            }
            MenuSeparator {}
            ShellMenuItem {
                objectName: "quitItem"
                text: Shell.quitItemTitle
                shortcutText: Shell.quitShortcut
                onTriggered: Shell.quit()
            }
        }
        Menu {
            objectName: "connectionMenu"
            title: Shell.connectionMenuTitle
            ShellMenuItem {
                objectName: "connectionItem"
                text: Shell.connectionItemTitle
                shortcutText: Shell.connectShortcut
                onTriggered: Shell.toggleConnection()
            }
        }
        Menu {
            id: viewMenu
            objectName: "viewMenu"
            title: Shell.viewMenuTitle
            Instantiator {
                model: Shell.pages
                delegate: ShellMenuItem {
                    objectName: "viewItem." + modelData.page
                    text: modelData.title
                    shortcutText: modelData.shortcut
                    onTriggered: Shell.choosePage(modelData.page)
                }
                onObjectAdded: (index, object) => viewMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => viewMenu.removeItem(object)
            }
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "sidebar"
            Layout.fillHeight: true
            Layout.preferredWidth: 200
            Layout.minimumWidth: 180
            Layout.maximumWidth: 240
            color: Theme.card

            ListView {
                id: sidebar
                anchors.fill: parent
                anchors.topMargin: 12
                model: Shell.pages
                interactive: false
                delegate: Rectangle {
                    id: row
                    required property var modelData
                    readonly property bool selected: Shell.page === modelData.page
                    objectName: "row." + modelData.page
                    width: ListView.view.width
                    height: 34
                    color: "transparent"

                    Rectangle {
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        radius: 6
                        color: row.selected ? Qt.rgba(Theme.windowTint.r, Theme.windowTint.g, Theme.windowTint.b, 0.14) : "transparent"
                    }
                    StyledText {
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.leftMargin: 20
                        anchors.rightMargin: 12
                        text: row.modelData.title
                        color: row.selected ? Theme.windowTint : Theme.ink
                        font.weight: row.selected ? Font.DemiBold : Font.Normal
                    }
                    TapHandler { onTapped: Shell.selectPage(row.modelData.page) }
                }
            }
        }

        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.25)
        }

        Loader {
            id: detail
            objectName: "detail"
            Layout.fillWidth: true
            Layout.fillHeight: true
            function show() { setSource(Pages.source(Shell.page), { "pageName": Shell.page }) }
            Component.onCompleted: show()
            Connections {
                target: Shell
                function onNavigationChanged() { if (detail.item && detail.item.pageName !== Shell.page) detail.show() }
            }
        }
    }
}
