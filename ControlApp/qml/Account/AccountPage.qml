import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Settings
import SarnVPN.Web
import SarnVPN.Account

// The main window's Account page: a form with the Account section (sign in, or the row to the
// account card, and "Manage on the web") for the brand that has accounts, and the About section
// (device id, version, terms of use, privacy policy). The card and the terms are pushed onto the
// page's own stack; sign-in is a sheet over the window.
Rectangle {
    id: page
    property string pageName
    readonly property alias stack: stack
    readonly property alias pageState: accountState
    property var signInSheet: null

    objectName: "accountPage"
    color: Theme.pageBackground

    AccountPageState { id: accountState }

    function openSignIn() {
        if (signInSheet) return
        signInSheet = sheetComponent.createObject(null, { transientParent: page.Window.window })
        signInSheet.show()
    }
    Component.onDestruction: if (signInSheet) signInSheet.destroy()

    Component {
        id: sheetComponent
        SignInSheet {
            onClosing: {
                page.signInSheet = null
                destroy()
            }
        }
    }

    Item {
        id: toolbar
        objectName: "toolbar"
        anchors.left: parent.left
        anchors.right: parent.right
        height: 40
        LinkButton {
            objectName: "back"
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            visible: stack.depth > 1
            text: "\u2039 " + accountState.text("Account")
            onClicked: stack.pop()
        }
        StyledText {
            objectName: "toolbarTitle"
            anchors.centerIn: parent
            text: stack.currentItem && stack.currentItem.pageTitle !== undefined ? stack.currentItem.pageTitle : accountState.text("Account")
            textStyle: "headline"
            elide: Text.ElideNone
            Accessible.role: Accessible.Heading
        }
    }

    StackView {
        id: stack
        anchors.top: toolbar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        initialItem: form
        // Pages change at once.
        pushEnter: Transition {}
        pushExit: Transition {}
        popEnter: Transition {}
        popExit: Transition {}
        replaceEnter: Transition {}
        replaceExit: Transition {}
    }

    Component {
        id: cardComponent
        AccountView {
            readonly property string pageTitle: card.text("Account")
            onDismissed: stack.pop()
        }
    }
    Component {
        id: termsComponent
        TermsOfUseView {
            onDismissed: stack.pop()
        }
    }

    Component {
        id: form
        Flickable {
            id: scroller
            contentWidth: width
            contentHeight: column.implicitHeight + 40
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                x: 20
                y: 12
                width: Math.min(640, scroller.width - 40)
                spacing: 22

                FormSection {
                    objectName: "accountSection"
                    visible: accountState.showsAccountSection
                    title: accountState.text("Account")

                    // Signed in: the row to the card.
                    FormRowButton {
                        objectName: "accountRow"
                        implicitHeight: 46
                        visible: accountState.signedIn
                        onClicked: stack.push(cardComponent)
                        RowLayout {
                            anchors.fill: parent
                            anchors.topMargin: 4
                            anchors.bottomMargin: 4
                            spacing: 12
                            Symbol {
                                name: "person.crop.circle.fill"
                                size: 30
                                color: Theme.windowTint
                            }
                            StyledText {
                                objectName: "accountEmail"
                                Layout.fillWidth: true
                                text: accountState.email
                                font.weight: Font.DemiBold
                            }
                            Symbol {
                                name: "chevron.forward"
                                size: 13
                                color: Theme.secondary
                            }
                        }
                    }
                    // Signed out: the invitation and the button to the sheet.
                    RowLayout {
                        objectName: "signInRow"
                        visible: !accountState.signedIn
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        Layout.bottomMargin: 4
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            StyledText {
                                text: accountState.text("Sign in")
                                font.weight: Font.DemiBold
                            }
                            StyledText {
                                objectName: "signInLine"
                                Layout.fillWidth: true
                                text: accountState.text("Sign in with your email to keep your eSIMs on every device.")
                                textStyle: "callout"
                                secondary: true
                                wrapMode: Text.Wrap
                                elide: Text.ElideNone
                            }
                        }
                        PushButton {
                            objectName: "signIn"
                            prominent: true
                            text: accountState.text("Sign in")
                            onClicked: page.openSignIn()
                        }
                    }
                    ManageOnWebRow {
                        visible: WebLinks.allowedHosts.length > 0
                        Layout.fillWidth: true
                    }
                }

                FormSection {
                    objectName: "aboutSection"
                    title: accountState.aboutTitle

                    LabeledRow {
                        label: accountState.text("Device ID")
                        TextEdit {
                            objectName: "deviceID"
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            text: accountState.deviceID
                            color: Theme.secondary
                            selectionColor: Theme.windowTint
                            selectedTextColor: Theme.onAccent
                            font.pixelSize: TextStyles.size("callout")
                            font.family: "monospace"
                        }
                    }
                    LabeledRow {
                        label: accountState.text("Version")
                        StyledText {
                            objectName: "version"
                            text: accountState.version
                            textStyle: "callout"
                            secondary: true
                        }
                    }
                    FormRowButton {
                        objectName: "termsRow"
                        onClicked: stack.push(termsComponent)
                        StyledText {
                            anchors.left: parent.left
                            anchors.verticalCenter: parent.verticalCenter
                            text: accountState.text("Terms of Use")
                        }
                        Symbol {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            name: "chevron.forward"
                            size: 13
                            color: Theme.secondary
                        }
                    }
                    FormRowButton {
                        objectName: "privacyRow"
                        visible: accountState.privacyURL !== ""
                        onClicked: accountState.openPrivacyPolicy()
                        StyledText {
                            anchors.left: parent.left
                            anchors.verticalCenter: parent.verticalCenter
                            text: accountState.text("Privacy Policy")
                            color: Theme.windowTint
                        }
                    }
                }
            }
        }
    }
}
