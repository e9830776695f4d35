import QtQuick
import SarnVPN.Style

// A page whose content is a list: the page background fills the whole window behind it, the list
// draws no background of its own and sits inset from the edges; rows keep their own backgrounds.
// Accents inside take `tint`.
Rectangle {
    id: page
    property alias model: list.model
    property alias delegate: list.delegate
    property alias header: list.header
    property alias footer: list.footer
    property alias spacing: list.spacing
    property alias list: list
    readonly property color tint: Theme.listTint
    property int inset: 20

    color: Theme.pageBackground

    ListView {
        id: list
        anchors.fill: parent
        anchors.leftMargin: page.inset
        anchors.rightMargin: page.inset
        topMargin: page.inset
        bottomMargin: page.inset
        clip: true
        boundsBehavior: Flickable.StopAtBounds
    }
}
