import QtQuick
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.ESim

// A paid order until it is set up: three steps while it is confirmed and provisioned, the new
// eSIM's codes once it exists, or the failure with a way to write to support. Polls while shown.
Item {
    id: view
    objectName: "orderProgress"
    property alias checkout: progress.checkout
    readonly property alias progress: progress
    signal done()

    ESimOrderProgressState {
        id: progress
        Component.onCompleted: start()
    }
    Component.onDestruction: progress.stop()
    Connections {
        target: view.Window.window
        function onVisibleChanged() { if (!view.Window.window.visible) progress.stop() }
    }

    // Progress.
    ColumnLayout {
        objectName: "progressScreen"
        visible: progress.screen === "progress"
        anchors.fill: parent
        anchors.margins: 24
        spacing: 28
        Item { Layout.fillHeight: true }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 120
            height: 120
            radius: 60
            color: Qt.rgba(Theme.brandOnCard.r, Theme.brandOnCard.g, Theme.brandOnCard.b, 0.12)
            ESimSpinner { anchors.centerIn: parent; width: 32; height: 32; running: progress.screen === "progress"; color: Theme.brandOnCard }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            StyledText {
                objectName: "progressHeadline"
                Layout.fillWidth: true
                text: progress.headline
                textStyle: "title3"
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
            StyledText {
                Layout.fillWidth: true
                text: progress.text("This usually takes under a minute. You can leave this screen; your eSIM will be in My eSIMs.")
                textStyle: "subheadline"
                secondary: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: stepColumn.implicitHeight + 36
            radius: 16
            color: Theme.card
            Column {
                id: stepColumn
                x: 18
                y: 18
                width: parent.width - 36
                spacing: 14
                Repeater {
                    model: progress.steps
                    Row {
                        objectName: "step_" + index
                        spacing: 12
                        Accessible.role: Accessible.StaticText
                        Accessible.name: modelData.title + ", " + modelData.value
                        Rectangle {
                            width: 26
                            height: 26
                            radius: 13
                            color: modelData.status === "done" ? Theme.green : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.1)
                            Symbol { anchors.centerIn: parent; visible: modelData.status === "done"; name: "checkmark"; size: 12; color: "white" }
                            ESimSpinner { anchors.centerIn: parent; visible: modelData.status === "inProgress"; running: visible; width: 15; height: 15 }
                        }
                        StyledText {
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.title
                            textStyle: "body"
                            font.weight: modelData.status === "inProgress" ? Font.DemiBold : Font.Normal
                            secondary: modelData.status === "waiting"
                        }
                    }
                }
            }
        }
        StyledText {
            objectName: "progressError"
            visible: progress.lastError !== ""
            Layout.fillWidth: true
            text: progress.lastError
            textStyle: "footnote"
            secondary: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
        Item { Layout.fillHeight: true }
        TextEdit {
            objectName: "orderLine"
            Layout.alignment: Qt.AlignHCenter
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            color: Theme.secondary
            font.pixelSize: TextStyles.size("caption")
            font.family: "monospace"
            text: progress.orderLine
        }
    }

    // Failed or refunded.
    ColumnLayout {
        objectName: "failureScreen"
        visible: progress.screen === "failure"
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16
        Item { Layout.fillHeight: true }
        Symbol { Layout.alignment: Qt.AlignHCenter; name: "exclamationmark.octagon.fill"; size: 52; color: Theme.orange }
        StyledText {
            objectName: "failureTitle"
            Layout.fillWidth: true
            text: progress.failureTitle
            textStyle: "title3"
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
        StyledText {
            objectName: "failureDetail"
            visible: text !== ""
            Layout.fillWidth: true
            text: progress.failureDetail
            textStyle: "subheadline"
            secondary: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            maximumLineCount: 8
        }
        StyledText {
            objectName: "supportNote"
            Layout.fillWidth: true
            text: progress.supportNote
            textStyle: "footnote"
            secondary: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
        PushButton {
            objectName: "emailSupport"
            visible: progress.canMailSupport
            Layout.alignment: Qt.AlignHCenter
            leftPadding: 32
            text: progress.text("Email support")
            onClicked: progress.mailSupport()
            Symbol { x: 10; anchors.verticalCenter: parent.verticalCenter; name: "envelope"; size: 14; color: Theme.ink }
        }
        Item { Layout.fillHeight: true }
        ESimPrimaryButton {
            objectName: "failureClose"
            Layout.fillWidth: true
            text: progress.text("Close")
            onClicked: view.done()
        }
    }

    // Provisioned: the install guide of the new eSIM.
    Loader {
        objectName: "installScreen"
        anchors.fill: parent
        active: progress.screen === "install"
        visible: active
        sourceComponent: ESimInstallView {
            // Qualified: the guide's own `progress` and `isNumber` would shadow the names.
            progress: view.progress
            isNumber: view.progress.isNumber
            hasDone: true
            onDone: view.done()
        }
    }
}
