import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Shell
import SarnVPN.Guardian

// The Ask sheet: the questions asked and their answers as a conversation, the question chips and,
// when the scoring settings allow it, a free-text field that sends nothing. Every text and rule
// comes from GuardianAskState; this file only draws them.
Rectangle {
    id: sheet
    objectName: "guardianAskSheet"
    property string pageName: "ask"
    // The notice whose detail sheet is open ({kind, host, detail, at, score}), or null.
    property var detail: null
    readonly property alias askState: st
    color: Theme.pageBackground

    GuardianAskState { id: st }
    Component.onCompleted: st.appear()

    // A destination's notice detail (the page registry's "guardianNoticeDetail") over this sheet;
    // closing it clears `detail`.
    Loader {
        active: sheet.detail !== null
        sourceComponent: ShellWindow {
            id: detailWindow
            objectName: "askDetailWindow"
            transientParent: sheet.Window.window
            modality: Qt.WindowModal
            title: sheet.detail ? sheet.detail.host : ""
            minimumWidth: 520
            minimumHeight: 560
            width: 520
            height: 560
            visible: true
            onClosing: sheet.detail = null
            Loader {
                objectName: "askDetailContent"
                anchors.fill: parent
                focus: true
                // The notice goes in as the view is made, so it lays out with it from the start.
                Component.onCompleted: setSource(Pages.source("guardianNoticeDetail"), {"notice": sheet.detail})
                onLoaded: {
                    if (item.pageName !== undefined) item.pageName = "guardianNoticeDetail"
                    if (item.dismissed !== undefined) item.dismissed.connect(detailWindow.close)
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Title bar, 40 points like RingsNav's, "Done" at the confirming end.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            StyledText {
                objectName: "askTitle"
                x: Math.max(12, Math.min((parent.width - width) / 2, done.x - width - 24))
                anchors.verticalCenter: parent.verticalCenter
                text: st.texts.title ?? ""
                textStyle: "headline"
                Accessible.role: Accessible.Heading
            }
            PushButton {
                id: done
                objectName: "askDone"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: st.texts.done ?? ""
                // The confirming action of the sheet.
                prominent: true
                onClicked: sheet.Window.window.close()
            }
        }

        ListView {
            id: conversation
            objectName: "askConversation"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 14
            topMargin: 16
            bottomMargin: 16
            model: st.answers
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: PageScrollBar {}
            // The newest answer's top at the top of the view whenever one arrives.
            onCountChanged: if (count > 0) Qt.callLater(() => positionViewAtIndex(count - 1, ListView.Beginning))

            delegate: Column {
                id: entry
                objectName: "askAnswer" + index
                required property var modelData
                required property int index
                x: 16
                width: conversation.width - 32
                spacing: 8

                // The question, right-aligned, with at least 48 points free on its left.
                Item {
                    width: entry.width
                    height: bubble.height
                    Rectangle {
                        id: bubble
                        objectName: "askQuestion" + entry.index
                        anchors.right: parent.right
                        width: Math.min(question.implicitWidth + 28, parent.width - 48)
                        height: question.implicitHeight + 18
                        radius: 18
                        color: Theme.crimson
                        StyledText {
                            id: question
                            x: 14
                            y: 9
                            width: bubble.width - 28
                            text: entry.modelData.title
                            textStyle: "subheadline"
                            font.weight: Font.DemiBold
                            color: "white"
                            wrapMode: Text.Wrap
                            elide: Text.ElideNone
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
                        GuardianAnswerLines {
                            Layout.fillWidth: true
                            entryIndex: entry.index
                            sentences: entry.modelData.sentences
                            lines: entry.modelData.lines
                            onLineClicked: (host, text) => sheet.detail = st.notice(host, text)
                        }
                    }
                }
            }
        }

        // The question chips and the free-text field.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 8
            ListView {
                id: chips
                objectName: "askChips"
                Layout.fillWidth: true
                Layout.preferredHeight: 32
                orientation: ListView.Horizontal
                spacing: 8
                leftMargin: 16
                rightMargin: 16
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: st.chips
                delegate: GlassButton {
                    required property var modelData
                    objectName: "askChip." + modelData.question
                    text: modelData.title
                    height: chips.height
                    horizontalPadding: 12
                    verticalPadding: 7
                    onClicked: st.ask(modelData.question)
                    contentItem: StyledText {
                        text: parent.text
                        textStyle: "footnote"
                        font.weight: Font.DemiBold
                        color: Theme.brandOnBackground
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideNone
                        opacity: !parent.enabled ? 0.4 : parent.down ? 0.55 : parent.hovered ? 0.8 : 1
                    }
                }
            }
            TextField {
                id: freeText
                objectName: "askFreeText"
                visible: st.freeTextShown
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                placeholderText: st.texts.freeText ?? ""
                Accessible.name: placeholderText
                color: Theme.ink
                placeholderTextColor: Theme.secondary
                font.pixelSize: TextStyles.size("subheadline")
                EnterKey.type: Qt.EnterKeySend
                // Nothing is sent anywhere: submitting only empties the field.
                onAccepted: text = ""
                background: Rectangle {
                    radius: 6
                    color: Theme.card
                    border.width: 1
                    border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.45)
                }
            }
        }
    }
}
