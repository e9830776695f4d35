import QtQuick
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Guardian

// The standard answer where the on-device model cannot answer: the caller's note on why, then the
// question sheet with a model of its own, so no earlier answer is kept across openings.
Rectangle {
    id: fallback
    objectName: "macAskFallback"
    property string note
    readonly property int minimumWidth: 560
    readonly property int minimumHeight: 560
    implicitWidth: minimumWidth
    implicitHeight: minimumHeight
    color: Theme.pageBackground

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "askFallbackNote"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 8
            Symbol {
                Layout.alignment: Qt.AlignVCenter
                name: "info.circle"
                size: 15
                color: Theme.secondary
                Accessible.ignored: true
            }
            StyledText {
                objectName: "askFallbackNoteText"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                text: fallback.note
                textStyle: "callout"
                secondary: true
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }
        AskDivider {}
        GuardianAskSheet {
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
