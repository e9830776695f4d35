import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import SarnVPN.Style
import SarnVPN.Web

// "Manage on the web": signs the user in on the brand's web site without typing. The label is a
// component given the row's `busy` flag; the default one shows a compass, the words and, while a
// request is in flight, a small progress indicator. Disabled while busy.
T.AbstractButton {
    id: row
    readonly property alias handOffState: handOff
    readonly property bool busy: handOff.busy
    property Component label: defaultLabel

    objectName: "manageOnWeb"
    enabled: !handOff.busy
    implicitWidth: content.implicitWidth
    implicitHeight: content.implicitHeight
    onClicked: handOff.handOff()

    HandOffState { id: handOff }

    Loader {
        id: content
        anchors.fill: parent
        sourceComponent: row.label
        // A label with a `busy` property follows the row's.
        onLoaded: if (item.busy !== undefined) item.busy = Qt.binding(() => row.busy)
    }

    Component {
        id: defaultLabel
        Item {
            // Dimmed while a request is in flight: the row takes no press then.
            opacity: row.busy ? 0.55 : 1
            implicitWidth: symbol.width + 8 + words.implicitWidth + (spinner.visible ? spinner.width + 8 : 0)
            implicitHeight: Math.max(22, words.implicitHeight)
            Symbol {
                id: symbol
                anchors.verticalCenter: parent.verticalCenter
                name: "safari"
                size: 18
                color: Theme.windowTint
            }
            StyledText {
                id: words
                anchors.left: symbol.right
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: WebLinks.text("Manage on the web")
                color: Theme.windowTint
            }
            BusyIndicator {
                id: spinner
                objectName: "busyIndicator"
                anchors.left: words.right
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                visible: row.busy
                running: row.busy
            }
        }
    }
}
