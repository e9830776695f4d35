import QtQuick
import SarnVPN.Style

// The one-line protection summary under the caption: a capsule that opens what was blocked. The
// text shrinks to 0.85 of its size before it is cut.
Item {
    id: row
    property string text
    property string hint
    property real maximumWidth: 400
    signal clicked()

    // The text's natural width, measured once per text: the fitted size never feeds back into it.
    TextMetrics {
        id: natural
        font: label.font
        text: row.text
    }
    readonly property real textWidth: Math.max(0, Math.min(natural.advanceWidth + 1, maximumWidth - 28 - shield.width - chevron.width - 12))

    implicitWidth: textWidth + shield.width + chevron.width + 12 + 28
    implicitHeight: Math.max(36, label.implicitHeight + 12)
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Theme.card
    }
    Row {
        anchors.centerIn: parent
        spacing: 6
        Symbol {
            id: shield
            anchors.verticalCenter: parent.verticalCenter
            name: "checkmark.shield.fill"
            size: 13
            color: Theme.success
            Accessible.ignored: true
        }
        StyledText {
            id: label
            objectName: "protectionText"
            anchors.verticalCenter: parent.verticalCenter
            width: row.textWidth
            text: row.text
            textStyle: "subheadline"
            font.weight: Font.DemiBold
            maximumLineCount: 1
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: Math.floor(TextStyles.size("subheadline") * 0.85)
        }
        Symbol {
            id: chevron
            anchors.verticalCenter: parent.verticalCenter
            name: "chevron.forward"
            size: 10
            color: Theme.inkMuted
            Accessible.ignored: true
        }
    }
    TapHandler { onTapped: row.clicked() }
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: hint
    Accessible.onPressAction: row.clicked()
}
