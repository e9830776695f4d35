import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style

// A standard answer's body: one text per sentence, then one row per line; a line about one
// destination is a button that reports its host and text.
ColumnLayout {
    id: answer
    property var sentences: []
    property var lines: []
    // The conversation row this answer belongs to, for the lines' object names.
    property int entryIndex: 0
    signal lineClicked(string host, string text)
    spacing: 8

    Repeater {
        model: answer.sentences
        StyledText {
            required property string modelData
            Layout.fillWidth: true
            text: modelData
            textStyle: "subheadline"
            color: Theme.ink
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
    }
    Repeater {
        model: answer.lines
        AbstractButton {
            id: line
            required property var modelData
            required property int index
            objectName: "askLine" + answer.entryIndex + "_" + index
            Layout.fillWidth: true
            // Lines about no single destination (countries, groups) are not buttons.
            enabled: modelData.host !== ""
            focusPolicy: enabled ? Qt.StrongFocus : Qt.NoFocus
            Accessible.name: modelData.host !== "" ? modelData.host + ", " + modelData.text
                                                    : modelData.text
            implicitHeight: lineRow.implicitHeight
            onClicked: answer.lineClicked(modelData.host, modelData.text)
            background: null
            contentItem: RowLayout {
                id: lineRow
                spacing: 8
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 4
                    width: 7
                    height: 7
                    radius: 3.5
                    color: Theme.named(line.modelData.tone, Theme.dark)
                    Accessible.ignored: true
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 1
                    StyledText {
                        Layout.fillWidth: true
                        visible: line.modelData.host !== ""
                        text: line.modelData.host
                        textStyle: "footnote"
                        font.weight: Font.DemiBold
                        color: Theme.brandOnCard
                        elide: Text.ElideMiddle
                        opacity: line.down ? 0.55 : line.hovered ? 0.8 : 1
                    }
                    StyledText {
                        Layout.fillWidth: true
                        text: line.modelData.text
                        textStyle: "footnote"
                        color: Theme.inkMuted
                        wrapMode: Text.Wrap
                        elide: Text.ElideNone
                    }
                }
            }
        }
    }
}
