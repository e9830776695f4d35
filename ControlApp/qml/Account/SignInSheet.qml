import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Shell
import SarnVPN.Style
import SarnVPN.Account

// Sign-in with an e-mail address and a six-digit code, modal to the window that opened it. The
// sheet closes itself after a successful sign-in; "Cancel" closes it at any time (an exchange in
// flight still ends, and a verification it accepts still signs in).
ShellWindow {
    id: sheet
    readonly property alias signIn: signInState
    signal signedIn()

    objectName: "signInSheet"
    title: signInState.text("Sign in")
    modality: Qt.WindowModal
    minimumWidth: 420
    minimumHeight: 520
    width: 480
    height: 600
    color: Theme.pageBackground

    SignInState {
        id: signInState
        onSignedIn: sheet.signedIn()
        onDismissRequested: sheet.close()
        onFocusRequestsChanged: Qt.callLater(sheet.applyFocus)
    }

    function applyFocus() {
        if (signInState.focus === "code" && codeBoxes.visible) codeBoxes.input.forceActiveFocus()
        else if (signInState.focus === "email" && emailField.visible) emailField.forceActiveFocus()
    }
    onVisibleChanged: if (visible) signInState.appeared()

    Rectangle {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        height: 44
        color: Theme.card
        StyledText {
            anchors.centerIn: parent
            text: signInState.text("Sign in")
            textStyle: "headline"
        }
        PushButton {
            objectName: "cancel"
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: signInState.text("Cancel")
            onClicked: sheet.close()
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
        contentHeight: column.implicitHeight + 28 + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            y: 28
            width: Math.min(520, scroller.width - 48)
            x: (scroller.width - width) / 2
            spacing: 28

            // Header
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 12
                Centered {
                    Symbol {
                        name: signInState.codeStage ? "envelope.open.fill" : "person.crop.circle.fill"
                        size: 52
                        color: Theme.windowTint
                        Accessible.ignored: true
                    }
                }
                Centered {
                    StyledText {
                        objectName: "title"
                        text: signInState.title
                        textStyle: "title2"
                        font.weight: Font.Bold
                    }
                }
                StyledText {
                    objectName: "subtitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                    textStyle: "subheadline"
                    secondary: true
                    text: signInState.subtitle
                    visible: !signInState.codeStage
                }
                // The code stage's line: the address as sent, in semibold.
                Centered {
                    visible: signInState.codeStage
                    Row {
                        objectName: "sentTo"
                        Layout.maximumWidth: column.width
                        StyledText {
                            text: signInState.subtitle
                            textStyle: "subheadline"
                            secondary: true
                            elide: Text.ElideNone
                        }
                        StyledText {
                            objectName: "sentEmail"
                            width: Math.min(implicitWidth, column.width - 200)
                            text: signInState.sentEmail
                            textStyle: "subheadline"
                            font.weight: Font.DemiBold
                            secondary: true
                        }
                        StyledText {
                            text: "."
                            textStyle: "subheadline"
                            secondary: true
                        }
                    }
                }
            }

            // E-mail stage
            ColumnLayout {
                objectName: "emailStage"
                visible: !signInState.codeStage
                Layout.fillWidth: true
                spacing: 16
                TextField {
                    id: emailField
                    objectName: "emailField"
                    Layout.fillWidth: true
                    implicitHeight: 52
                    leftPadding: 16
                    rightPadding: 16
                    placeholderText: signInState.text("Email address")
                    placeholderTextColor: Theme.secondary
                    color: Theme.ink
                    font.pixelSize: TextStyles.size("body")
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    text: signInState.email
                    onTextEdited: signInState.email = text
                    onAccepted: if (signInState.emailValid) signInState.sendCode()
                    Accessible.name: signInState.text("Email address")
                    background: Rectangle {
                        radius: 14
                        color: Theme.card
                        border.width: 1
                        border.color: signInState.error !== "" ? Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.7)
                                                         : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.08)
                    }
                }
                ErrorLine {
                    objectName: "emailError"
                    text: signInState.error
                }
                PrimaryButton {
                    objectName: "sendCode"
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    text: signInState.text("Send code")
                    busy: signInState.busy
                    enabled: signInState.emailValid && !signInState.busy
                    onClicked: signInState.sendCode()
                }
                StyledText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: signInState.text("We'll email you a code. No password needed.")
                    textStyle: "footnote"
                    secondary: true
                    wrapMode: Text.Wrap
                }
            }

            // Code stage
            ColumnLayout {
                objectName: "codeStage"
                visible: signInState.codeStage
                Layout.fillWidth: true
                spacing: 18
                CodeBoxes {
                    id: codeBoxes
                    objectName: "codeBoxes"
                    Layout.fillWidth: true
                    code: signInState.code
                    failed: signInState.error !== ""
                    enabled: !signInState.busy
                    onEdited: (text) => signInState.code = text
                }
                Centered {
                    visible: signInState.busy
                    BusyIndicator {
                        objectName: "verifying"
                        Layout.topMargin: 2
                        running: signInState.busy
                        implicitWidth: 24
                        implicitHeight: 24
                    }
                }
                ErrorLine {
                    objectName: "codeError"
                    visible: !signInState.busy && signInState.error !== ""
                    text: signInState.error
                }
                Centered {
                    visible: !signInState.busy && signInState.notice !== ""
                    Row {
                        objectName: "notice"
                        spacing: 5
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "checkmark.circle.fill"
                            size: 13
                            color: Theme.secondary
                        }
                        StyledText {
                            text: signInState.notice
                            textStyle: "footnote"
                            secondary: true
                        }
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    spacing: 14
                    Centered {
                        visible: signInState.resendWait < 1
                        LinkButton {
                            objectName: "resendCode"
                            enabled: !signInState.busy
                            text: signInState.text("Resend code")
                            strong: true
                            onClicked: signInState.resendCode()
                        }
                    }
                    Centered {
                        visible: signInState.resendWait >= 1
                        StyledText {
                            objectName: "resendWait"
                            text: signInState.resendText
                            textStyle: "subheadline"
                            secondary: true
                        }
                    }
                    Centered {
                        LinkButton {
                            objectName: "differentEmail"
                            text: signInState.text("Use a different email")
                            secondaryColor: true
                            onClicked: signInState.useDifferentEmail()
                        }
                    }
                }
                StyledText {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    horizontalAlignment: Text.AlignHCenter
                    text: signInState.text("The code works for 10 minutes. Check your spam folder if it hasn't arrived.")
                    textStyle: "footnote"
                    secondary: true
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                }
            }
        }
    }
}
