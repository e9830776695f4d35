import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Style
import SarnVPN.ESim

// A destination named by a link: the destination page once it is known, else a wait or the
// unavailable text with "Try again".
Rectangle {
    id: page
    objectName: "esimLinked"
    color: Theme.pageBackground
    property alias linkId: st.linkId
    readonly property alias linked: st
    signal back()

    ESimLinkedState { id: st }

    ESimPageBar {
        id: toolbar
        anchors.left: parent.left
        anchors.right: parent.right
        title: st.text("eSIM")
        backText: st.text("Back")
        onBack: page.back()
    }

    Item {
        anchors.top: toolbar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        Loader {
            objectName: "linkedDestination"
            anchors.fill: parent
            active: st.destId !== ""
            sourceComponent: ESimDestinationView { destId: st.destId }
        }
        Column {
            objectName: "linkedFailed"
            visible: st.destId === "" && st.failed
            anchors.centerIn: parent
            width: Math.min(parent.width - 64, 420)
            spacing: 12
            StyledText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: st.text("This destination isn't available.")
                secondary: true
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
            PushButton {
                objectName: "tryAgain"
                anchors.horizontalCenter: parent.horizontalCenter
                text: st.text("Try again")
                onClicked: st.retry()
            }
        }
        ESimSpinner {
            objectName: "linkedWaiting"
            visible: st.destId === "" && !st.failed
            running: visible
            anchors.centerIn: parent
        }
    }
}
