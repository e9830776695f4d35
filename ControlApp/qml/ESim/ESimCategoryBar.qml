import QtQuick
import QtQuick.Templates as T
import SarnVPN.Style

// Local / Regional / Global on one capsule; the brand pill springs to the chosen item.
ESimCapsule {
    id: bar
    property var items: []
    property string selection
    property var titleOf: function(item) { return item }
    property real spring: 4
    property real damping: 0.3
    signal selected(string item)

    implicitHeight: 46
    readonly property real itemWidth: items.length > 0 ? (width - 8 - 2 * (items.length - 1)) / items.length : 0
    readonly property int index: items.indexOf(selection)

    Rectangle {
        objectName: "categoryPill"
        visible: bar.index >= 0
        y: 4
        height: bar.height - 8
        width: bar.itemWidth
        radius: height / 2
        color: Theme.brand
        x: 4 + Math.max(0, bar.index) * (bar.itemWidth + 2)
        Behavior on x {
            enabled: !Theme.reduceMotion
            SpringAnimation { spring: bar.spring; damping: bar.damping; epsilon: 0.25 }
        }
    }
    Row {
        x: 4
        y: 4
        spacing: 2
        Repeater {
            model: bar.items
            T.AbstractButton {
                objectName: "category_" + modelData
                width: bar.itemWidth
                height: bar.height - 8
                checkable: false
                Accessible.role: Accessible.Button
                Accessible.name: bar.titleOf(modelData)
                Accessible.selected: modelData === bar.selection
                onClicked: bar.selected(modelData)
                contentItem: StyledText {
                    text: bar.titleOf(modelData)
                    textStyle: "subheadline"
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: Math.round(TextStyles.size("subheadline") * 0.8)
                    color: modelData === bar.selection ? "white" : Theme.ink
                }
            }
        }
    }
}
