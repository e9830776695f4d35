import QtQuick
import QtQuick.Templates as T
import SarnVPN.Style

// "Near me" and the six continents in a sideways strip; a second tap on a chip clears the filter.
Flickable {
    id: strip
    property var chips: []
    property string selection
    signal toggled(string id)

    implicitHeight: 38
    contentWidth: row.width + 4
    contentHeight: height
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    Row {
        id: row
        x: 2
        y: 2
        spacing: 8
        Repeater {
            model: strip.chips
            T.AbstractButton {
                id: chip
                objectName: "chip_" + modelData.id
                readonly property bool on: modelData.id === strip.selection
                height: 34
                width: content.implicitWidth + 28
                Accessible.role: Accessible.Button
                Accessible.name: modelData.title
                Accessible.selected: on
                onClicked: strip.toggled(modelData.id)
                background: ESimCapsule {
                    Rectangle {
                        anchors.fill: parent
                        radius: height / 2
                        color: Theme.brand
                        visible: chip.on
                    }
                }
                contentItem: Item {
                    Row {
                        id: content
                        anchors.centerIn: parent
                        spacing: 5
                        Symbol {
                            visible: modelData.symbol !== ""
                            anchors.verticalCenter: parent.verticalCenter
                            name: modelData.symbol
                            size: 11
                            color: chip.on ? "white" : Theme.ink
                        }
                        StyledText {
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.title
                            textStyle: "subheadline"
                            font.weight: Font.DemiBold
                            color: chip.on ? "white" : Theme.ink
                            elide: Text.ElideNone
                        }
                    }
                }
            }
        }
    }
}
