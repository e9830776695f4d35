import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// The card of one firewall service: its symbol, title and state, and "Turn on", or while the
// approval is awaited "Ask for Approval" and "Check again".
Section {
    id: card
    property int service: 0
    property var card: ({})
    property var pageState
    tint: Theme.card

    Symbol { name: card.card.symbol || ""; size: 22; color: Theme.crimson; Accessible.ignored: true }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        StyledText { text: card.card.title || ""; textStyle: "headline"; Layout.fillWidth: true }
        StyledText {
            objectName: card.objectName + ".status"
            text: card.card.status || ""
            textStyle: "callout"
            secondary: true
            wrapMode: Text.Wrap
            maximumLineCount: 6
            Layout.fillWidth: true
        }
    }
    PushButton {
        objectName: card.objectName + ".askForApproval"
        visible: card.card.approval === true
        text: (card.pageState.texts.askForApproval ?? "")
        onClicked: card.pageState.askForApproval(card.service)
    }
    PushButton {
        objectName: card.objectName + ".checkAgain"
        visible: card.card.approval === true
        text: (card.pageState.texts.checkAgain ?? "")
        onClicked: card.pageState.checkAgain(card.service)
    }
    PushButton {
        objectName: card.objectName + ".turnOn"
        visible: card.card.approval !== true
        prominent: true
        text: (card.pageState.texts.turnOn ?? "")
        onClicked: card.pageState.turnOn(card.service)
    }
}
