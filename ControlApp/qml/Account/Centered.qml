import QtQuick
import QtQuick.Layouts

// Holds one item centred across the full width of its column; hide the holder, not the item.
Item {
    default property Item content
    Layout.fillWidth: true
    implicitHeight: content ? content.implicitHeight : 0
    onContentChanged: if (content) {
        content.parent = this
        content.anchors.horizontalCenter = horizontalCenter
    }
}
