import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Web
import SarnVPN.ESim

// The install guide of one eSIM: it is ready, its number, the one-tap setup link, the QR code and
// the codes to scan or type on the phone, and the service's own guide in a web sheet. "Done" only
// when the presenter gives `hasDone`.
Rectangle {
    id: view
    objectName: "installGuide"
    property alias progress: guide.progress
    property alias iccid: guide.iccid
    property alias isNumber: guide.isNumber
    property bool hasDone: false
    readonly property alias guide: guide
    signal done()
    color: Theme.pageBackground

    ESimInstallState {
        id: guide
        Component.onCompleted: appeared()
    }

    Loader {
        active: guide.guide !== ""
        sourceComponent: WebSheetWindow {
            transientParent: view.Window.window
            url: guide.guide
            visible: true
            onClosing: guide.closeGuide()
        }
    }

    component Card: Rectangle {
        default property alias rows: cardColumn.data
        width: parent.width
        height: cardColumn.implicitHeight + 20
        radius: 10
        color: Theme.card
        Column {
            id: cardColumn
            x: 14
            y: 10
            width: parent.width - 28
            spacing: 10
        }
    }
    component Note: StyledText {
        leftPadding: 8
        rightPadding: 8
        width: parent.width
        textStyle: "footnote"
        secondary: true
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: PageScrollBar {}
        Column {
            id: column
            x: 24
            y: 16
            width: parent.width - 48
            spacing: 12

            // Ready.
            Column {
                width: parent.width
                spacing: 12
                topPadding: 12
                bottomPadding: 12
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 84
                    height: 84
                    radius: 42
                    color: Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.15)
                    Symbol { anchors.centerIn: parent; name: "checkmark.circle.fill"; size: 48; color: Theme.green }
                }
                StyledText { anchors.horizontalCenter: parent.horizontalCenter; text: guide.text("Your eSIM is ready"); textStyle: "title2"; font.weight: Font.Bold }
                StyledText {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, parent.width)
                    text: (guide.sim.flag || "") + " " + (guide.sim.destination || "")
                    textStyle: "headline"
                }
                StyledText {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, parent.width)
                    text: guide.sim.line || ""
                    textStyle: "subheadline"
                    secondary: true
                }
            }

            // The number.
            Column {
                objectName: "numberSection"
                visible: guide.showsNumber
                width: parent.width
                spacing: 6
                Note { text: guide.text("Your number"); font.weight: Font.DemiBold }
                Card {
                    ESimCopyRow { objectName: "numberRow"; visible: guide.number !== ""; width: parent.width; label: guide.text("Your number"); value: guide.number }
                    Row {
                        objectName: "numberLater"
                        visible: guide.number === ""
                        width: parent.width
                        spacing: 8
                        Symbol { name: "phone.badge.plus"; size: 16; color: Theme.ink }
                        StyledText {
                            width: parent.width - 24
                            text: guide.text("Your number appears in Settings › Cellular, under the new plan, once the eSIM is installed.")
                            textStyle: "subheadline"
                            wrapMode: Text.Wrap
                            elide: Text.ElideNone
                        }
                    }
                }
            }

            // The one-tap setup.
            Column {
                objectName: "installSection"
                visible: guide.hasInstallLink
                width: parent.width
                spacing: 6
                ESimPrimaryButton {
                    objectName: "installButton"
                    width: parent.width
                    symbol: "arrow.down.circle.fill"
                    text: guide.text("Install eSIM")
                    onClicked: guide.openInstallLink()
                }
                Note { objectName: "installFooter"; text: guide.installFooter }
            }

            // By hand.
            Column {
                width: parent.width
                spacing: 6
                Note { objectName: "manualHeader"; text: guide.manualHeader; font.weight: Font.DemiBold }
                Card {
                    Column {
                        width: parent.width
                        topPadding: 10
                        bottomPadding: 10
                        spacing: 10
                        ESimQR {
                            objectName: "installQR"
                            anchors.horizontalCenter: parent.horizontalCenter
                            side: 190
                            payload: guide.sim.lpa || ""
                            Accessible.role: Accessible.Graphic
                            Accessible.name: guide.text("Code to install this eSIM")
                        }
                        StyledText {
                            objectName: "qrCaption"
                            width: parent.width
                            text: guide.qrCaption
                            textStyle: "footnote"
                            secondary: true
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            elide: Text.ElideNone
                        }
                    }
                    ESimCopyRow { objectName: "smdpRow"; visible: (guide.sim.smdp || "") !== ""; width: parent.width; label: guide.text("SM-DP+ address"); value: guide.sim.smdp || ""; mono: true }
                    ESimCopyRow { objectName: "codeRow"; visible: (guide.sim.code || "") !== ""; width: parent.width; label: guide.text("Activation code"); value: guide.sim.code || ""; mono: true }
                    ESimCopyRow { objectName: "apnRow"; visible: (guide.sim.apn || "") !== ""; width: parent.width; label: guide.text("APN"); value: guide.sim.apn || ""; mono: true }
                }
                Note { text: guide.text("Manual: Settings › Cellular › Add eSIM › Enter Details Manually.") }
            }

            // The service's guide.
            Card {
                objectName: "guideSection"
                visible: guide.showsGuideButton
                PushButton {
                    objectName: "openGuide"
                    leftPadding: 32
                    text: guide.text("Open install guide")
                    onClicked: guide.openGuide()
                    Symbol { x: 10; anchors.verticalCenter: parent.verticalCenter; name: "book"; size: 14; color: Theme.ink }
                }
            }

            ESimPrimaryButton {
                objectName: "installDone"
                visible: view.hasDone
                width: parent.width
                text: guide.text("Done")
                onClicked: view.done()
            }
        }
    }
}
