import QtQuick
import SarnVPN.Style

// A trip collection: its picture, a darkening towards the bottom, the title and its dates.
Item {
    id: card
    property string title
    property string dates
    property string image
    signal activated()
    width: 280
    height: 160
    Accessible.role: Accessible.Button
    Accessible.name: dates === "" ? title : title + ", " + dates

    Rectangle {
        id: frame
        anchors.fill: parent
        radius: 18
        clip: true
        color: "transparent"
        ESimRemoteImage {
            anchors.fill: parent
            radius: frame.radius
            url: card.image
        }
        Rectangle {
            anchors.fill: parent
            radius: frame.radius
            gradient: Gradient {
                GradientStop { position: 0.5; color: "transparent" }
                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.72) }
            }
        }
        Column {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 14
            spacing: 2
            StyledText {
                width: parent.width
                text: card.title
                textStyle: "headline"
                color: "white"
            }
            StyledText {
                visible: card.dates !== ""
                width: parent.width
                text: card.dates
                textStyle: "caption"
                font.weight: Font.DemiBold
                color: Qt.rgba(1, 1, 1, 0.85)
            }
        }
    }
    TapHandler { onTapped: card.activated() }
}
