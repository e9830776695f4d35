import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Style

// A navigation stack whose root is `content`, under a toolbar that shows `title`. The toolbar has
// no background of its own: the page shows through.
Item {
    id: nav
    property string title
    property Component content
    readonly property alias stack: stack

    ToolBar {
        id: toolbar
        objectName: "toolbar"
        anchors.left: parent.left
        anchors.right: parent.right
        height: 40
        background: Item {}
        StyledText {
            objectName: "toolbarTitle"
            anchors.centerIn: parent
            text: nav.title
            textStyle: "headline"
            color: Theme.ink
            elide: Text.ElideNone
            Accessible.role: Accessible.Heading
        }
    }
    StackView {
        id: stack
        anchors.top: toolbar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        initialItem: nav.content
    }
}
