import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import SarnVPN.Shell
import SarnVPN.Style
import SarnVPN.ESim

// One eSIM's page: what is left of it, its number, the install guide, data to add through the
// checkout, and its codes. It shows the record it was opened with; nothing ticks while it shows.
Rectangle {
    id: page
    objectName: "esimDetail"
    property alias iccid: st.iccid
    readonly property alias detail: st
    readonly property string title: st.title  // the destination's name as it is
    color: Theme.pageBackground

    ESimDetailState {
        id: st
        Component.onCompleted: appeared()
    }

    component InfoLabel: Row {
        property string symbol
        property string text
        spacing: 4
        Symbol { anchors.verticalCenter: parent.verticalCenter; name: parent.symbol; size: 12; color: Theme.secondary }
        StyledText { anchors.verticalCenter: parent.verticalCenter; text: parent.text; textStyle: "footnote"; secondary: true; elide: Text.ElideNone }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 20
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: PageScrollBar {}
        Column {
            id: column
            x: 20
            width: parent.width - 40

            // What the eSIM is and what is left of it.
            ESimListSection {
                width: parent.width
                RowLayout {
                    objectName: "detailCard"
                    width: parent.width
                    spacing: 12
                    ESimFlag { Layout.topMargin: 4; Layout.bottomMargin: 4; flag: st.flag; size: 48 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        StyledText { objectName: "detailTitle"; Layout.fillWidth: true; text: st.title; textStyle: "title3"; font.weight: Font.Bold }
                        StyledText { Layout.fillWidth: true; visible: text !== ""; text: st.line; textStyle: "subheadline"; secondary: true }
                    }
                    ESimSimStatus { objectName: "detailStatus"; status: st.status }
                }
                Column {
                    objectName: "usageRow"
                    readonly property var usage: st.usage
                    readonly property bool present: usage.fraction !== undefined
                    visible: present
                    width: parent.width
                    topPadding: 6
                    bottomPadding: 6
                    spacing: 10
                    StyledText {
                        objectName: "unlimitedData"
                        visible: parent.present && parent.usage.unlimited
                        text: st.text("Unlimited data")
                        textStyle: "headline"
                    }
                    Row {
                        visible: parent.present && !parent.usage.unlimited
                        spacing: 6
                        StyledText {
                            id: remaining
                            objectName: "usageRemaining"
                            text: parent.parent.present ? parent.parent.usage.remaining : ""
                            textStyle: "title"
                            font.weight: Font.Bold
                            elide: Text.ElideNone
                        }
                        StyledText {
                            objectName: "usageOfTotal"
                            anchors.baseline: remaining.baseline
                            text: parent.parent.present ? parent.parent.usage.ofTotal : ""
                            secondary: true
                            elide: Text.ElideNone
                        }
                    }
                    ESimUsageBar {
                        objectName: "usageBar"
                        visible: parent.present && !parent.usage.unlimited
                        width: parent.width
                        implicitHeight: 8
                        fractionLeft: parent.present ? parent.usage.fraction : 1
                        tint: Theme.brandOnCard
                    }
                    Flow {
                        width: parent.width
                        spacing: 16
                        visible: validity.text !== "" || minutes.text !== "" || texts.text !== ""
                        InfoLabel { id: validity; objectName: "validityLabel"; visible: text !== ""; symbol: "calendar"; text: st.usage.validity || "" }
                        InfoLabel { id: minutes; objectName: "minutesLabel"; visible: text !== ""; symbol: "phone"; text: st.usage.minutes || "" }
                        InfoLabel { id: texts; objectName: "textsLabel"; visible: text !== ""; symbol: "message"; text: st.usage.texts || "" }
                    }
                }
                ESimCopyRow {
                    objectName: "numberRow"
                    visible: st.number !== ""
                    width: parent.width
                    label: st.text("Your number")
                    value: st.number
                    copyText: st.text("Copy")
                    copiedText: st.text("Copied")
                }
            }

            // The install guide.
            ESimListSection {
                width: parent.width
                footer: st.text("An eSIM installs once per phone. If you deleted it from Settings, it may not install again.")
                T.AbstractButton {
                    id: install
                    objectName: "installButton"
                    width: parent.width
                    implicitHeight: 30
                    text: st.installLabel
                    Accessible.name: text
                    onClicked: st.openInstall()
                    contentItem: Row {
                        spacing: 10
                        Symbol { anchors.verticalCenter: parent.verticalCenter; name: "arrow.down.circle"; size: 16; color: Theme.brandOnCard }
                        StyledText { anchors.verticalCenter: parent.verticalCenter; text: install.text; color: Theme.brandOnCard }
                    }
                    background: Item {}
                }
            }

            // Data to add, once the service has answered with a list.
            ESimListSection {
                objectName: "topupSection"
                visible: st.showsTopups
                width: parent.width
                header: st.text("Add data")
                footer: st.topupFooter
                Repeater {
                    model: st.showsTopupRows ? st.topups : []
                    ESimPlanRowContent {
                        objectName: "topupRow"
                        required property var modelData
                        required property int index
                        width: parent.width
                        plan: modelData
                        marked: false
                        onClicked: st.acceptTopup(index)
                    }
                }
                StyledText {
                    objectName: "cannotReload"
                    visible: st.showsTopups && !st.showsTopupRows
                    width: parent.width
                    text: st.text("This eSIM cannot be reloaded. A new eSIM for the same destination works instead.")
                    textStyle: "subheadline"
                    secondary: true
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                }
            }

            ESimListSection {
                objectName: "detailsSection"
                width: parent.width
                header: st.text("Details")
                Repeater {
                    model: st.detailRows
                    ESimCopyRow {
                        required property var modelData
                        width: parent.width
                        label: modelData.label
                        value: modelData.value
                        mono: true
                        copyText: st.text("Copy")
                        copiedText: st.text("Copied")
                    }
                }
            }
        }
    }

    // The install guide and the checkout, each over this page's window; closing one leaves the other.
    Loader {
        objectName: "installLoader"
        active: st.installOpen
        sourceComponent: ShellWindow {
            id: installWindow
            objectName: "installWindow"
            transientParent: page.Window.window
            title: st.text("Install eSIM")
            modality: Qt.WindowModal
            minimumWidth: 520
            minimumHeight: 640
            width: 560
            height: 760
            color: Theme.pageBackground
            visible: true
            onVisibleChanged: if (!visible) Qt.callLater(st.closeInstall)
            Shortcut {
                sequence: "Esc"
                onActivated: installWindow.close()
            }
            StyledText {
                id: installTitle
                anchors.horizontalCenter: parent.horizontalCenter
                y: 12
                text: installWindow.title
                textStyle: "headline"
                Accessible.role: Accessible.Heading
            }
            ESimInstallView {
                anchors.top: installTitle.bottom
                anchors.topMargin: 4
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                iccid: page.iccid
                isNumber: st.installNumber
                hasDone: true
                onDone: installWindow.close()
            }
        }
    }
    Loader {
        objectName: "topupLoader"
        active: st.checkoutOpen
        sourceComponent: ESimCheckoutView {
            transientParent: page.Window.window
            topupOf: st
            visible: true
            onVisibleChanged: if (!visible) Qt.callLater(st.closeCheckout)
        }
    }
}
