import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Account

// The signed-in account's card, pushed from the Account page: the address, the account code with
// a copy action, sign-out behind one question and deletion behind two. When the account goes
// while the card shows, it turns into a plain "Signed out".
Rectangle {
    id: view
    readonly property alias card: cardState
    signal dismissed()

    objectName: "accountView"
    color: Theme.pageBackground

    AccountCardState {
        id: cardState
        onDismissRequested: view.dismissed()
    }
    Component.onCompleted: cardState.appeared()
    StackView.onActivated: cardState.appeared()

    // Signed in: four sections in a list.
    Flickable {
        id: list
        objectName: "signedInList"
        anchors.fill: parent
        visible: cardState.signedIn
        contentWidth: width
        contentHeight: sections.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: sections
            x: 20
            y: 20
            width: list.width - 40
            spacing: 22

            CardSection {
                RowLayout {
                    objectName: "identity"
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    Layout.bottomMargin: 6
                    spacing: 14
                    Symbol {
                        name: "person.crop.circle.fill"
                        size: 44
                        color: Theme.windowTint
                        Accessible.ignored: true
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        TextEdit {
                            id: address
                            objectName: "email"
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.NoWrap
                            clip: true
                            text: cardState.email
                            color: Theme.ink
                            selectionColor: Theme.windowTint
                            selectedTextColor: Theme.onAccent
                            font.weight: Font.DemiBold
                            // One line: a long address shrinks down to 0.7 of the headline size.
                            readonly property real full: TextStyles.size("headline")
                            TextMetrics {
                                id: measure
                                font.pixelSize: address.full
                                font.weight: Font.DemiBold
                                text: address.text
                            }
                            font.pixelSize: Math.max(address.full * 0.7,
                                                     Math.min(address.full, address.full * address.width / Math.max(1, measure.width)))
                        }
                        StyledText {
                            text: cardState.text("Signed in with email")
                            textStyle: "subheadline"
                            secondary: true
                        }
                    }
                }
            }

            CardSection {
                objectName: "codeSection"
                visible: cardState.showsCode
                footer: cardState.text("Keep this code private. Support may ask for it to find your account.")
                CopyRow {
                    objectName: "accountCode"
                    Layout.fillWidth: true
                    label: cardState.text("Account code")
                    value: cardState.accountCode
                    mono: true
                    copyText: cardState.text("Copy")
                    copiedText: cardState.text("Copied")
                    onCopyRequested: cardState.copyCode()
                }
            }

            CardSection {
                footer: cardState.text("Signing out only forgets the account on this device.")
                CardButton {
                    objectName: "signOut"
                    text: cardState.text("Sign out")
                    onClicked: cardState.askSignOut()
                }
            }

            CardSection {
                footer: cardState.text("Deleting your account erases it, its account code and its usage history.")
                CardButton {
                    objectName: "deleteAccount"
                    text: cardState.text("Delete account")
                    busy: cardState.deleting
                    enabled: !cardState.deleting
                    onClicked: cardState.askDelete()
                }
            }
        }
    }

    // Signed out.
    ColumnLayout {
        objectName: "signedOut"
        anchors.centerIn: parent
        visible: !cardState.signedIn
        spacing: 10
        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "person.crop.circle.badge.xmark"
            size: 44
            color: Theme.secondary
        }
        StyledText {
            Layout.alignment: Qt.AlignHCenter
            text: cardState.text("Signed out")
            textStyle: "headline"
        }
    }

    AccountDialog {
        id: signOutDialog
        objectName: "signOutDialog"
        transientParent: view.Window.window
        shown: cardState.signedIn && cardState.confirmSignOut
        heading: cardState.signOutTitle
        buttons: [{ text: cardState.text("Sign out"), role: "destructive" }, { text: cardState.text("Cancel"), role: "cancel" }]
        onChosen: cardState.signOut()
        onCancelled: cardState.cancel()
    }
    AccountDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        transientParent: view.Window.window
        shown: cardState.signedIn && cardState.confirmDelete
        heading: cardState.text("Delete your account?")
        message: cardState.deleteMessage
        buttons: [{ text: cardState.text("Continue"), role: "destructive" }, { text: cardState.text("Cancel"), role: "cancel" }]
        onChosen: cardState.continueDelete()
        onCancelled: if (cardState.confirmDelete) cardState.cancel()
    }
    AccountDialog {
        id: finalDialog
        objectName: "deleteFinalDialog"
        transientParent: view.Window.window
        shown: cardState.signedIn && cardState.confirmDeleteFinal
        heading: cardState.text("Delete account")
        message: cardState.text("Your account and usage history will be erased now.")
        buttons: [{ text: cardState.text("Delete account"), role: "destructive" }, { text: cardState.text("Cancel"), role: "cancel" }]
        onChosen: cardState.deleteNow()
        onCancelled: if (cardState.confirmDeleteFinal) cardState.cancel()
    }
    AccountDialog {
        id: errorDialog
        objectName: "deleteErrorDialog"
        transientParent: view.Window.window
        shown: cardState.signedIn && cardState.deleteError !== ""
        heading: cardState.deleteError
        buttons: [{ text: cardState.text("OK"), role: "default" }]
        onChosen: cardState.dismissError()
        onCancelled: cardState.dismissError()
    }
}
