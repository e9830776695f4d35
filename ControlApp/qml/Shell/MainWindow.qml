import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Shell
import SarnVPN.Style
import SarnVPN.Windows

// The main window "main": menus, a sidebar of the brand's pages with the status line, and the
// page shown.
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

    MainContent { anchors.fill: parent }
}
