import QtQuick
import QtQuick.Layouts
import SarnVPN.Shell
import SarnVPN.Style

// A question or an alert, modal to the window under it: a title, an optional message and its
// buttons. `buttons` lists {text, role} with role "destructive", "cancel" or "default"; a press
// reports the button's index and closes the dialog. Closing it otherwise counts as "cancel". It is
// on screen while `shown` holds.
ShellWindow {
    id: dialog
    property string heading
    property string message
    property var buttons: []
    signal chosen(int index)
    signal cancelled()
    property bool answered: false
    property bool shown: false

    flags: Qt.Dialog
    modality: Qt.WindowModal
    title: heading
    width: 380
    height: Math.max(150, column.implicitHeight + 40)
    minimumWidth: 320
    minimumHeight: 140

    onShownChanged: present()
    Component.onCompleted: present()
    function present() {
        if (shown && !visible) show()
        else if (!shown && visible) {
            answered = true
            close()
        }
    }
    onVisibleChanged: {
        if (visible) answered = false
        else if (!answered) cancelled()
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10
        StyledText {
            objectName: "dialogTitle"
            Layout.fillWidth: true
            text: dialog.heading
            textStyle: "headline"
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
        StyledText {
            objectName: "dialogMessage"
            Layout.fillWidth: true
            visible: dialog.message !== ""
            text: dialog.message
            textStyle: "callout"
            secondary: true
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            Repeater {
                model: dialog.buttons
                delegate: PushButton {
                    required property var modelData
                    required property int index
                    objectName: "dialogButton." + index
                    text: modelData.text
                    prominent: modelData.role === "default"
                    contentItem: StyledText {
                        text: modelData.text
                        textStyle: "callout"
                        color: modelData.role === "destructive" ? Theme.error
                             : modelData.role === "default" ? Theme.onAccent : Theme.ink
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideNone
                    }
                    onClicked: {
                        dialog.answered = true
                        dialog.close()
                        if (modelData.role === "cancel") dialog.cancelled()
                        else dialog.chosen(index)
                    }
                }
            }
        }
    }
}
