import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Style

// A pushed page's title bar: back, the title, and Reload when the page has one.
Item {
    id: bar
    property string title
    property string backText: "Back"
    property string reloadText: ""
    property bool canGoBack: true
    signal back()
    signal reload()
    height: 40
    ToolButton {
        objectName: "pageBack"
        visible: bar.canGoBack
        anchors.left: parent.left
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        Accessible.name: bar.backText
        onClicked: bar.back()
        contentItem: Symbol { name: "chevron.backward"; size: 14; color: Theme.ink }
        background: Item {}
    }
    StyledText {
        objectName: "pageTitle"
        anchors.centerIn: parent
        text: bar.title
        textStyle: "headline"
        elide: Text.ElideNone
        Accessible.role: Accessible.Heading
    }
    ToolButton {
        objectName: "pageReload"
        visible: bar.reloadText !== ""
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        Accessible.name: bar.reloadText
        ToolTip.visible: hovered
        ToolTip.text: bar.reloadText
        onClicked: bar.reload()
        contentItem: Symbol { name: "arrow.clockwise"; size: 14; color: Theme.brandOnBackground }
        background: Item {}
    }
}
