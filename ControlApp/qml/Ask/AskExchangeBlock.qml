import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Guardian

// One exchange: the question bubble on the right, the answer card on the left. The card shows the
// note of a failed answer, then either the model's reply (summary, findings and, once it has
// ended, the suggested rules) or the standard answer's sentences and lines.
Column {
    id: entry
    objectName: "askExchange" + index
    required property int index
    required property string question
    required property string summary
    required property var findings
    required property var suggestions
    required property bool streaming
    required property string note
    required property bool standard
    required property var sentences
    required property var lines
    // The sheet's texts (progress, apply, applied, notApplicable).
    property var texts: ({})
    // A suggestion's id, {id, title, why, block, valid, applied}.
    signal apply(int suggestion)
    signal lineClicked(string host, string text)
    spacing: 8

    // The question, right-aligned, with at least 48 points free on its left.
    Item {
        width: entry.width
        height: bubble.height
        Rectangle {
            id: bubble
            objectName: "askQuestion" + entry.index
            anchors.right: parent.right
            width: Math.min(questionText.implicitWidth + 28, parent.width - 48)
            height: questionText.implicitHeight + 18
            radius: 18
            color: Theme.crimson
            StyledText {
                id: questionText
                x: 14
                y: 9
                width: bubble.width - 28
                text: entry.question
                textStyle: "subheadline"
                font.weight: Font.DemiBold
                color: "white"
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                maximumLineCount: 12
            }
        }
    }

    // The answer's card, 24 points kept free on its right.
    Rectangle {
        objectName: "askCard" + entry.index
        width: entry.width - 24
        height: body.implicitHeight + 28
        radius: 18
        color: Theme.card
        RowLayout {
            id: body
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 10
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "checkmark.shield.fill"
                size: 18
                color: Theme.success
                Accessible.ignored: true
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 8

                RowLayout {
                    objectName: "askNote" + entry.index
                    visible: entry.note !== ""
                    Layout.fillWidth: true
                    spacing: 6
                    Symbol {
                        Layout.alignment: Qt.AlignTop
                        name: "info.circle"
                        size: 13
                        color: Theme.secondary
                        Accessible.ignored: true
                    }
                    StyledText {
                        Layout.fillWidth: true
                        text: entry.note
                        textStyle: "footnote"
                        secondary: true
                        wrapMode: Text.Wrap
                        elide: Text.ElideNone
                    }
                }

                // The model's reply.
                StyledText {
                    objectName: "askSummary" + entry.index
                    visible: !entry.standard && (entry.summary !== "" || !entry.streaming)
                    Layout.fillWidth: true
                    text: entry.summary
                    textStyle: "subheadline"
                    color: Theme.ink
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                }
                RowLayout {
                    objectName: "askProgress" + entry.index
                    visible: !entry.standard && entry.summary === "" && entry.streaming
                    spacing: 8
                    BusySpinner {
                        busy: parent.visible
                        implicitWidth: 14
                        implicitHeight: 14
                    }
                    StyledText {
                        text: entry.texts.progress ?? ""
                        textStyle: "subheadline"
                        secondary: true
                    }
                }
                Column {
                    Layout.fillWidth: true
                    visible: findingRows.count > 0
                    spacing: 8
                    Repeater {
                        id: findingRows
                        model: entry.standard ? [] : entry.findings
                        Row {
                            required property string modelData
                            width: parent.width
                            spacing: 8
                            Rectangle {
                                y: 4
                                width: 6
                                height: 6
                                radius: 3
                                color: Theme.secondary
                                Accessible.ignored: true
                            }
                            StyledText {
                                width: parent.width - 14
                                text: parent.modelData
                                textStyle: "footnote"
                                color: Theme.inkMuted
                                wrapMode: Text.Wrap
                                elide: Text.ElideNone
                                maximumLineCount: 8
                            }
                        }
                    }
                }
                Column {
                    Layout.fillWidth: true
                    visible: suggestionRows.count > 0
                    spacing: 8
                    Repeater {
                        id: suggestionRows
                        model: entry.standard || entry.streaming ? [] : entry.suggestions
                        AskSuggestionRow {
                            width: parent.width
                            entryIndex: entry.index
                            texts: entry.texts
                            onApply: entry.apply(modelData.id)
                        }
                    }
                }

                // The standard answer in its place when the model failed.
                GuardianAnswerLines {
                    visible: entry.standard
                    Layout.fillWidth: true
                    entryIndex: entry.index
                    sentences: entry.standard ? entry.sentences : []
                    lines: entry.standard ? entry.lines : []
                    onLineClicked: (host, text) => entry.lineClicked(host, text)
                }
            }
        }
    }
}
