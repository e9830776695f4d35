import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Web

// The terms of use: fixed text with the product name filled in, "Done" in the title bar. Only the
// closing footnote can be selected.
Rectangle {
    id: view
    signal dismissed()

    objectName: "termsOfUse"
    color: Theme.appBackground
    implicitWidth: 560
    implicitHeight: 640

    TermsState { id: terms }

    Rectangle {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        height: 48
        color: Theme.card

        StyledText {
            objectName: "title"
            anchors.centerIn: parent
            text: terms.title
            textStyle: "headline"
        }
        PushButton {
            objectName: "done"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            prominent: true
            text: terms.done
            onClicked: view.dismissed()
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.25)
        }
    }

    Flickable {
        id: scroller
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: scroller.width - 48
            spacing: 18

            StyledText {
                objectName: "effectiveDate"
                text: terms.effectiveDate
                textStyle: "footnote"
                secondary: true
            }
            Repeater {
                model: terms.sections
                delegate: ColumnLayout {
                    required property var modelData
                    required property int index
                    objectName: "section." + index
                    Layout.fillWidth: true
                    spacing: 6
                    StyledText {
                        objectName: "heading"
                        text: modelData.heading
                        textStyle: "headline"
                    }
                    StyledText {
                        objectName: "body"
                        Layout.fillWidth: true
                        text: modelData.body
                        textStyle: "subheadline"
                        secondary: true
                        wrapMode: Text.Wrap
                        elide: Text.ElideNone
                    }
                }
            }
            TextEdit {
                objectName: "footnote"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                text: terms.footnote
                color: Theme.secondary
                selectionColor: Theme.windowTint
                selectedTextColor: Theme.dark ? Theme.appBackground : "white"
                font.pixelSize: TextStyles.size("footnote")
            }
        }
    }
}
