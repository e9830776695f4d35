import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Shell
import SarnVPN.Style
import SarnVPN.Windows

// The main window's content: the sidebar of the brand's pages with the tunnel's status line at its
// foot, and the page shown. It keeps no state: the page lives in the navigation.
SplitView {
    id: split
    orientation: Qt.Horizontal

    WindowState { id: status }

    handle: Rectangle {
        implicitWidth: 1
        color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.25)
    }

    Rectangle {
        objectName: "sidebar"
        SplitView.minimumWidth: 180
        SplitView.preferredWidth: 200
        SplitView.maximumWidth: 240
        color: Theme.card

        ListView {
            id: sidebar
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: statusLine.top
            anchors.topMargin: 12
            model: status.sidebarRows
            interactive: false
            clip: true
            delegate: Rectangle {
                id: row
                required property var modelData
                readonly property bool selected: status.highlighted === modelData.page
                objectName: "row." + modelData.page
                width: ListView.view.width
                height: 34
                color: "transparent"
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.title
                Accessible.selected: selected

                Rectangle {
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    radius: 6
                    color: row.selected ? Qt.rgba(Theme.windowTint.r, Theme.windowTint.g, Theme.windowTint.b, 0.14) : "transparent"
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 18
                    anchors.rightMargin: 16
                    spacing: 8
                    Symbol {
                        Layout.preferredWidth: 18
                        name: row.modelData.symbol
                        size: 16
                        color: row.selected ? Theme.windowTint : Theme.windowMark
                        Accessible.ignored: true
                    }
                    StyledText {
                        objectName: "title"
                        Layout.fillWidth: true
                        text: row.modelData.title
                        color: row.selected ? Theme.windowTint : Theme.ink
                        font.weight: row.selected ? Font.DemiBold : Font.Normal
                    }
                    Rectangle {
                        objectName: "badge"
                        visible: row.modelData.badge > 0
                        implicitWidth: Math.max(height, badgeText.implicitWidth + 12)
                        implicitHeight: 18
                        radius: 9
                        color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.22)
                        StyledText {
                            id: badgeText
                            anchors.centerIn: parent
                            text: String(row.modelData.badge)
                            textStyle: "caption"
                            font.weight: Font.DemiBold
                            elide: Text.ElideNone
                        }
                    }
                }
                TapHandler { onTapped: status.select(row.modelData.page) }
            }
        }

        // The tunnel's status: a dot in the status colour, the caption, and the last error.
        RowLayout {
            id: statusLine
            objectName: "statusLine"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.bottomMargin: 10
            height: implicitHeight + 10
            spacing: 8
            Rectangle {
                objectName: "statusDot"
                Layout.alignment: Qt.AlignVCenter
                implicitWidth: 8
                implicitHeight: 8
                radius: 4
                color: StatusColors.of(status.statusRole)
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 2
                StyledText {
                    objectName: "statusCaption"
                    Layout.fillWidth: true
                    text: status.statusText
                    textStyle: "callout"
                    secondary: true
                }
                StyledText {
                    objectName: "statusError"
                    Layout.fillWidth: true
                    visible: status.hasErrorLine
                    text: status.errorLine
                    textStyle: "caption"
                    secondary: true
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                }
                // A failure stays until it is dismissed or the next connect.
                Button {
                    id: dismiss
                    objectName: "statusDismiss"
                    visible: status.hasErrorLine
                    flat: true
                    padding: 2
                    leftPadding: 0
                    text: status.dismissTitle
                    onClicked: status.dismissError()
                    contentItem: StyledText {
                        text: dismiss.text
                        textStyle: "caption"
                        color: dismiss.pressed ? Theme.secondary : Theme.ink
                        font.underline: dismiss.hovered
                        elide: Text.ElideNone
                    }
                    background: Item {}
                    Accessible.name: text
                }
            }
        }
    }

    Rectangle {
        SplitView.fillWidth: true
        color: Theme.appBackground

        Loader {
            id: detail
            objectName: "detail"
            anchors.fill: parent
            // A page's view is made afresh each time the page is shown.
            function show() { setSource(Pages.source(status.page), { "pageName": status.page }) }
            Component.onCompleted: show()
            Connections {
                target: status
                function onNavigationChanged() { if (!detail.item || detail.item.pageName !== status.page) detail.show() }
            }
        }
    }
}
