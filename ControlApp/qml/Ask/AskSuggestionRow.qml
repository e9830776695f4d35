import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style

// One suggested rule: what it would do, why, and Apply (or "Applied", or why it cannot be).
Rectangle {
    id: row
    required property var modelData
    property int entryIndex: 0
    property var texts: ({})
    signal apply()
    objectName: "askSuggestion" + entryIndex + "_" + modelData.id
    implicitHeight: content.implicitHeight + 20
    radius: 10
    color: Qt.rgba(Theme.pageBackground.r, Theme.pageBackground.g, Theme.pageBackground.b, 0.6)

    RowLayout {
        id: content
        x: 10
        y: 10
        width: row.width - 20
        spacing: 10
        Symbol {
            Layout.alignment: Qt.AlignTop
            name: row.modelData.block ? "hand.raised.fill" : "checkmark.circle.fill"
            size: 14
            color: row.modelData.block ? Theme.brandDeep : Theme.success
            Accessible.ignored: true
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            StyledText {
                Layout.fillWidth: true
                text: row.modelData.title
                textStyle: "footnote"
                font.weight: Font.DemiBold
                color: Theme.brandOnCard
                elide: Text.ElideMiddle
            }
            StyledText {
                visible: row.modelData.why !== ""
                Layout.fillWidth: true
                text: row.modelData.why
                textStyle: "footnote"
                color: Theme.inkMuted
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                maximumLineCount: 6
            }
            StyledText {
                visible: !row.modelData.valid
                Layout.fillWidth: true
                text: row.texts.notApplicable ?? ""
                textStyle: "caption"
                secondary: true
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }
        RowLayout {
            objectName: "askApplied" + row.entryIndex + "_" + row.modelData.id
            visible: row.modelData.applied
            spacing: 4
            Symbol {
                name: "checkmark"
                size: 11
                color: Theme.secondary
                Accessible.ignored: true
            }
            StyledText {
                text: row.texts.applied ?? ""
                textStyle: "caption"
                secondary: true
            }
        }
        PushButton {
            objectName: "askApply" + row.entryIndex + "_" + row.modelData.id
            visible: !row.modelData.applied && row.modelData.valid
            text: row.texts.apply ?? ""
            onClicked: row.apply()
        }
    }
}
