import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Shell
import SarnVPN.Style
import SarnVPN.ESim

// This device's access code, fetched each time the dialog opens, with a copy button.
ShellWindow {
    id: window
    objectName: "accessCodeWindow"
    readonly property alias access: st
    title: st.text("Access code")
    modality: Qt.WindowModal
    minimumWidth: 520
    minimumHeight: 560
    width: 520
    height: 560
    color: Theme.pageBackground

    ESimAccessCodeState { id: st }

    Shortcut {
        sequence: "Esc"
        onActivated: window.close()
    }

    Item {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        height: 44
        StyledText {
            anchors.centerIn: parent
            text: window.title
            textStyle: "headline"
            Accessible.role: Accessible.Heading
        }
        PushButton {
            objectName: "doneButton"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            prominent: true
            text: st.text("Done")
            onClicked: window.close()
        }
    }

    ESimListSection {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 20
        footer: st.text("Enter this code on your other device to see your eSIMs there. Keep it private: it moves your eSIMs.")
        ESimCopyRow {
            objectName: "codeRow"
            visible: st.code !== ""
            width: parent.width
            label: st.text("Your access code")
            value: st.code
            mono: true
            copyText: st.text("Copy")
            copiedText: st.text("Copied")
        }
        StyledText {
            objectName: "codeError"
            visible: st.code === "" && st.error !== ""
            width: parent.width
            text: st.error
            color: Theme.orange
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
        Item {
            id: waiting
            visible: st.code === "" && st.error === ""
            width: parent.width
            height: 32
            ESimSpinner { objectName: "codeSpinner"; anchors.centerIn: parent; running: waiting.visible }
        }
    }
}
