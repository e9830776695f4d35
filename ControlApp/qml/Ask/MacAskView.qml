import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Shell
import SarnVPN.Guardian
import SarnVPN.Ask

// The conversation with the on-device model: the header, the exchanges (question bubbles on the
// right, answer cards on the left), the canned questions and the question field. Every text comes
// from AskState; model text is shown as plain text only.
Rectangle {
    id: view
    objectName: "macAskView"
    readonly property int minimumWidth: 640
    readonly property int minimumHeight: 600
    // The notice whose detail sheet is open ({kind, host, detail, at, score}), or null.
    property var detail: null
    readonly property alias askState: st
    implicitWidth: minimumWidth
    implicitHeight: minimumHeight
    color: Theme.pageBackground
    focus: true
    Keys.onEscapePressed: view.Window.window.close()

    AskState { id: st }
    Component.onCompleted: st.appear()

    // A destination's notice detail (the page registry's "guardianNoticeDetail") over this view;
    // closing it clears `detail`.
    Loader {
        active: view.detail !== null
        sourceComponent: ShellWindow {
            id: detailWindow
            objectName: "askDetailWindow"
            transientParent: view.Window.window
            modality: Qt.WindowModal
            title: view.detail ? view.detail.host : ""
            minimumWidth: 520
            minimumHeight: 560
            width: 520
            height: 560
            visible: true
            onClosing: view.detail = null
            Loader {
                objectName: "askDetailContent"
                anchors.fill: parent
                focus: true
                Component.onCompleted: setSource(Pages.source("guardianNoticeDetail"), {"notice": view.detail})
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

        // Title bar: "Ask <name>", "Done" at the confirming end.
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
                prominent: true
                onClicked: view.Window.window.close()
                // Semibold, as the sheet's confirming action.
                Component.onCompleted: contentItem.font.weight = Font.DemiBold
            }
        }

        RowLayout {
            objectName: "askHeader"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 8
            Symbol {
                Layout.alignment: Qt.AlignVCenter
                name: "sparkles"
                size: 15
                color: Theme.secondary
                Accessible.ignored: true
            }
            StyledText {
                Layout.fillWidth: true
                text: st.texts.header ?? ""
                textStyle: "callout"
                secondary: true
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }
        AskDivider {}

        ListView {
            id: conversation
            objectName: "askConversation"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 14
            topMargin: 16
            bottomMargin: 16
            model: st.exchanges
            reuseItems: true
            // No current item: the view's default highlight would chase a growing answer's height at
            // its resize speed, drawing frames for seconds after the answer has ended.
            currentIndex: -1
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: PageScrollBar {}
            // The newest exchange's top at the top whenever the count changes.
            // True while it scrolls to a new exchange.
            readonly property bool settling: scrollTo.running
            onCountChanged: if (count > 0) Qt.callLater(() => conversation.showNewest())
            function showNewest() {
                if (Theme.reduceMotion) {
                    positionViewAtIndex(count - 1, ListView.Beginning)
                    return
                }
                const from = contentY
                positionViewAtIndex(count - 1, ListView.Beginning)
                const to = contentY
                contentY = from
                scrollTo.to = to
                scrollTo.restart()
            }
            NumberAnimation {
                id: scrollTo
                target: conversation
                property: "contentY"
                duration: 250
                easing.type: Easing.OutCubic
            }

            delegate: AskExchangeBlock {
                width: conversation.width - 32
                x: 16
                texts: st.texts
                onApply: (suggestion) => st.apply(index, suggestion)
                onLineClicked: (host, text) => view.detail = st.notice(host, text)
            }
        }
        AskDivider {}

        // The canned questions and the question field, disabled while an answer is on its way.
        ColumnLayout {
            objectName: "askBar"
            Layout.fillWidth: true
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 8
            enabled: !st.busy
            ListView {
                id: presets
                objectName: "askPresets"
                Layout.fillWidth: true
                Layout.preferredHeight: 30
                orientation: ListView.Horizontal
                spacing: 8
                leftMargin: 16
                rightMargin: 16
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: st.presets
                delegate: GlassButton {
                    required property var modelData
                    objectName: "askPreset." + modelData.preset
                    text: modelData.question
                    height: presets.height
                    horizontalPadding: 12
                    verticalPadding: 6
                    onClicked: st.askPreset(modelData.preset)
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
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 8
                TextField {
                    id: field
                    objectName: "askField"
                    Layout.fillWidth: true
                    focus: true
                    text: st.text
                    onTextEdited: st.text = text
                    placeholderText: st.texts.placeholder ?? ""
                    Accessible.name: placeholderText
                    color: Theme.ink
                    placeholderTextColor: Theme.secondary
                    font.pixelSize: TextStyles.size("subheadline")
                    EnterKey.type: Qt.EnterKeySend
                    onAccepted: st.send()
                    background: Rectangle {
                        radius: 6
                        color: Theme.card
                        border.width: 1
                        border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.45)
                    }
                }
                AbstractButton {
                    id: sendButton
                    objectName: "askSend"
                    enabled: st.canSend
                    implicitWidth: 26
                    implicitHeight: 26
                    Accessible.name: st.texts.send ?? ""
                    onClicked: st.send()
                    background: null
                    contentItem: Symbol {
                        name: "arrow.up.circle.fill"
                        size: 24
                        color: sendButton.enabled ? Theme.brandOnBackground : Theme.secondary
                        opacity: sendButton.down ? 0.55 : 1
                    }
                }
            }
        }
    }
}
