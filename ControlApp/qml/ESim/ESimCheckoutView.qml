import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import QtQml.Models
import SarnVPN.Shell
import SarnVPN.Style
import SarnVPN.Web
import SarnVPN.ESim

// The checkout sheet over the window that presents it: the plan, the rails, the crypto transfer,
// a discount code, the totals and one pay button; once paid, the order's progress. While a
// payment runs, Esc and the window's close are refused; "Cancel" still closes it.
ShellWindow {
    id: window
    objectName: "checkoutWindow"
    property alias destId: st.destId
    property alias planSlug: st.planSlug
    property alias iccid: st.iccid
    property alias topupOf: st.topupOf
    readonly property alias checkout: st
    property bool cancelling: false

    title: st.title
    modality: Qt.WindowModal
    minimumWidth: 520
    minimumHeight: 640
    width: 560
    height: 800
    color: Theme.pageBackground

    ESimCheckoutState {
        id: st
        Component.onCompleted: appeared()
        onScrollToCrypto: list.positionViewAtIndex(2, ListView.Beginning)
    }

    function cancel() {
        cancelling = true
        close()
    }
    onClosing: function(close) {
        if (st.busy && !cancelling) close.accepted = false
    }
    Shortcut {
        sequence: "Esc"
        onActivated: window.close()
    }

    // The hosted page for other coins, as a sheet of its own; closing it clears it.
    Loader {
        active: st.webPage !== ""
        sourceComponent: WebSheetWindow {
            transientParent: window
            url: st.webPage
            visible: true
            onClosing: st.closeWeb()
        }
    }

    component Section: Column {
        id: section
        property string header
        property string footer
        default property alias rows: rowsColumn.data
        property bool shown: true
        visible: shown
        width: list.width
        height: shown ? implicitHeight : 0
        topPadding: 8
        bottomPadding: 8
        spacing: 6
        StyledText {
            visible: section.header !== ""
            x: 28
            text: section.header
            textStyle: "footnote"
            font.weight: Font.DemiBold
            secondary: true
        }
        Rectangle {
            visible: rowsColumn.children.length > 0
            x: 20
            width: section.width - 40
            height: rowsColumn.implicitHeight + 20
            radius: 10
            color: Theme.card
            Column {
                id: rowsColumn
                x: 14
                y: 10
                width: parent.width - 28
                spacing: 10
            }
        }
        StyledText {
            visible: section.footer !== ""
            x: 28
            width: section.width - 56
            text: section.footer
            textStyle: "footnote"
            secondary: true
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
    }

    component ValueRow: RowLayout {
        property string label
        property string value
        property bool strong: false
        property color valueColor: Theme.ink
        width: parent ? parent.width : 0
        spacing: 8
        StyledText { text: parent.label; textStyle: parent.strong ? "headline" : "body"; secondary: !parent.strong }
        Item { Layout.fillWidth: true }
        StyledText {
            text: parent.value
            textStyle: parent.strong ? "headline" : "body"
            font.weight: parent.strong ? Font.DemiBold : Font.Medium
            color: parent.valueColor
            elide: Text.ElideNone
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Title bar, 40 points, with Cancel while nothing is paid.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            PushButton {
                objectName: "checkoutCancel"
                visible: st.paidOrder === ""
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: st.text("Cancel")
                onClicked: window.cancel()
            }
            StyledText {
                objectName: "checkoutTitle"
                anchors.centerIn: parent
                text: st.paidOrder !== "" && paid.item ? paid.item.progress.title : st.title
                textStyle: "headline"
                Accessible.role: Accessible.Heading
            }
        }

        // Paid: the order's progress takes the sheet.
        Loader {
            id: paid
            objectName: "checkoutPaid"
            active: st.paidOrder !== ""
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: ESimOrderProgressView {
                checkout: st
                onDone: window.close()
            }
        }

        ListView {
            id: list
            objectName: "checkoutList"
            visible: st.paidOrder === ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: PageScrollBar {}
            model: ObjectModel {
                // 0: the plan.
                Section {
                    objectName: "summarySection"
                    header: st.text("Your plan")
                    RowLayout {
                        width: parent.width
                        spacing: 12
                        ESimFlag { flag: st.summary.flag || ""; size: 44 }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            StyledText { objectName: "summaryTitle"; Layout.fillWidth: true; text: st.summary.title || ""; textStyle: "headline" }
                            StyledText { objectName: "summarySubtitle"; Layout.fillWidth: true; text: st.summary.subtitle || ""; textStyle: "subheadline"; secondary: true }
                        }
                    }
                    Repeater {
                        model: st.summary.rows || []
                        ValueRow { objectName: "summaryRow_" + index; label: modelData.label; value: modelData.value }
                    }
                }
                // 1: the rails.
                Section {
                    objectName: "railSection"
                    header: st.text("Pay with")
                    Repeater {
                        model: st.rails
                        T.AbstractButton {
                            id: railRow
                            objectName: "rail_" + modelData.id
                            width: parent.width
                            implicitHeight: railLayout.implicitHeight + 8
                            enabled: !st.busy
                            opacity: enabled ? 1 : 0.6
                            Accessible.role: Accessible.RadioButton
                            Accessible.name: modelData.title + ", " + modelData.amount
                            Accessible.checked: modelData.selected
                            onClicked: st.select(modelData.id)
                            RowLayout {
                                id: railLayout
                                anchors.fill: parent
                                anchors.topMargin: 4
                                anchors.bottomMargin: 4
                                spacing: 12
                                Rectangle {
                                    width: 34
                                    height: 34
                                    radius: 9
                                    color: modelData.tile !== undefined ? modelData.tile : Theme.ink
                                    Symbol {
                                        anchors.centerIn: parent
                                        name: modelData.symbol
                                        size: 16
                                        color: modelData.tile !== undefined ? "white" : Theme.pageBackground
                                    }
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    StyledText { Layout.fillWidth: true; text: modelData.title; textStyle: "body"; font.weight: Font.Medium }
                                    StyledText { Layout.fillWidth: true; text: modelData.subtitle; textStyle: "footnote"; secondary: true }
                                }
                                StyledText {
                                    objectName: "railAmount"
                                    Layout.leftMargin: 8
                                    text: modelData.amount
                                    textStyle: "body"
                                    font.weight: Font.DemiBold
                                    elide: Text.ElideNone
                                }
                                Symbol {
                                    objectName: "railMark"
                                    name: modelData.selected ? "checkmark.circle.fill" : "circle"
                                    size: 20
                                    color: modelData.selected ? Theme.brandOnCard
                                                              : Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.5)
                                }
                            }
                        }
                    }
                }
                // 2: the crypto transfer.
                Section {
                    id: cryptoSection
                    objectName: "cryptoSection"
                    shown: st.showsCryptoPanel
                    header: st.text("Pay with crypto")
                    Flow {
                        objectName: "cryptoChips"
                        visible: (st.crypto.chips || []).length > 0
                        width: parent.width
                        spacing: 8
                        Repeater {
                            model: st.crypto.chips || []
                            T.AbstractButton {
                                objectName: "chip_" + modelData.rail
                                implicitWidth: chipRow.implicitWidth + 24
                                implicitHeight: chipRow.implicitHeight + 16
                                Accessible.role: Accessible.Button
                                Accessible.name: modelData.token + " " + modelData.network
                                onClicked: st.switchRail(modelData.rail)
                                background: Rectangle {
                                    radius: height / 2
                                    color: modelData.selected ? Qt.rgba(Theme.brandOnCard.r, Theme.brandOnCard.g, Theme.brandOnCard.b, 0.16)
                                                              : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.06)
                                    border.width: modelData.selected ? 1.5 : 0
                                    border.color: Theme.brandOnCard
                                }
                                Row {
                                    id: chipRow
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Rectangle {
                                        width: 18
                                        height: 18
                                        radius: 9
                                        anchors.verticalCenter: parent.verticalCenter
                                        color: modelData.colour !== undefined ? modelData.colour : Theme.named("gray", Theme.dark)
                                        StyledText { anchors.centerIn: parent; text: "$"; font.pixelSize: 11; font.weight: Font.Black; color: "white"; elide: Text.ElideNone }
                                    }
                                    StyledText { anchors.verticalCenter: parent.verticalCenter; text: modelData.token; textStyle: "subheadline"; font.weight: Font.Bold; elide: Text.ElideNone }
                                    StyledText { anchors.verticalCenter: parent.verticalCenter; text: modelData.network; textStyle: "caption"; secondary: true; elide: Text.ElideNone }
                                }
                            }
                        }
                    }
                    Column {
                        width: parent.width
                        topPadding: 8
                        bottomPadding: 8
                        spacing: 12
                        StyledText {
                            objectName: "cryptoSendLine"
                            width: parent.width
                            text: st.crypto.sendLine || ""
                            textStyle: "headline"
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            elide: Text.ElideNone
                        }
                        ESimQR {
                            objectName: "cryptoQR"
                            anchors.horizontalCenter: parent.horizontalCenter
                            side: 180
                            payload: st.crypto.qr || ""
                            Accessible.role: Accessible.Graphic
                            Accessible.name: st.text("Payment code for your wallet")
                        }
                        StyledText {
                            width: parent.width
                            text: st.text("The amount is unique to this order. Send it in one transfer, from any wallet or exchange.")
                            textStyle: "footnote"
                            secondary: true
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            elide: Text.ElideNone
                        }
                    }
                    ESimCopyRow {
                        objectName: "cryptoAmount"
                        width: parent.width
                        label: st.crypto.amountLabel || ""
                        value: st.crypto.amount || ""
                        mono: true
                        copyText: st.text("Copy")
                        copiedText: st.text("Copied")
                    }
                    ESimCopyRow {
                        objectName: "cryptoAddress"
                        width: parent.width
                        label: st.crypto.addressLabel || ""
                        value: st.crypto.address || ""
                        mono: true
                        copyText: st.text("Copy")
                        copiedText: st.text("Copied")
                    }
                    T.AbstractButton {
                        objectName: "cryptoWallet"
                        visible: (st.crypto.wallet || "") !== ""
                        width: parent.width
                        implicitHeight: 30
                        Accessible.role: Accessible.Link
                        Accessible.name: st.text("Open in wallet")
                        onClicked: st.openWallet()
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            Symbol { name: "wallet.pass"; size: 16; color: Theme.brandOnCard; anchors.verticalCenter: parent.verticalCenter }
                            StyledText { text: st.text("Open in wallet"); color: Theme.brandOnCard; anchors.verticalCenter: parent.verticalCenter }
                        }
                    }
                    RowLayout {
                        objectName: "cryptoWaiting"
                        width: parent.width
                        spacing: 10
                        ESimSpinner { running: cryptoSection.shown; implicitWidth: 20; implicitHeight: 20 }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            StyledText { text: st.text("Waiting for payment"); textStyle: "subheadline"; font.weight: Font.DemiBold }
                            StyledText {
                                objectName: "cryptoDeadline"
                                visible: text !== ""
                                Layout.fillWidth: true
                                text: st.crypto.deadline || ""
                                textStyle: "footnote"
                                secondary: true
                                wrapMode: Text.Wrap
                                elide: Text.ElideNone
                            }
                        }
                    }
                    T.AbstractButton {
                        objectName: "cryptoOtherCoins"
                        width: parent.width
                        implicitHeight: 30
                        Accessible.role: Accessible.Button
                        Accessible.name: st.text("Other coins via Coinbase")
                        onClicked: st.openOtherCoins()
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            Symbol { name: "arrow.up.right.square"; size: 16; color: Theme.brandOnCard; anchors.verticalCenter: parent.verticalCenter }
                            StyledText { text: st.text("Other coins via Coinbase"); color: Theme.brandOnCard; anchors.verticalCenter: parent.verticalCenter }
                        }
                    }
                }
                // 3: the discount code.
                Section {
                    objectName: "discountSection"
                    shown: st.showsDiscount
                    T.AbstractButton {
                        objectName: "addCode"
                        visible: !st.showCode
                        width: parent.width
                        implicitHeight: 28
                        Accessible.role: Accessible.Button
                        Accessible.name: st.text("Add a discount code")
                        onClicked: st.revealCode()
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            Symbol { name: "tag"; size: 16; color: Theme.brandOnCard; anchors.verticalCenter: parent.verticalCenter }
                            StyledText { text: st.text("Add a discount code"); color: Theme.brandOnCard; anchors.verticalCenter: parent.verticalCenter }
                        }
                    }
                    RowLayout {
                        visible: st.showCode
                        width: parent.width
                        spacing: 10
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: 34
                            radius: 8
                            color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.05)
                            border.width: codeField.activeFocus ? 1.5 : 0
                            border.color: Theme.brandOnCard
                            TextInput {
                                id: codeField
                                objectName: "codeField"
                                anchors.fill: parent
                                anchors.leftMargin: 10
                                anchors.rightMargin: 10
                                verticalAlignment: TextInput.AlignVCenter
                                clip: true
                                color: Theme.ink
                                font.pixelSize: TextStyles.size("body")
                                selectByMouse: true
                                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                                Accessible.name: st.text("Discount code")
                                text: st.code
                                onTextEdited: st.code = text
                                onAccepted: st.applyCode()
                                StyledText {
                                    anchors.fill: parent
                                    verticalAlignment: Text.AlignVCenter
                                    visible: codeField.text.length === 0
                                    text: st.text("Discount code")
                                    color: Theme.inkMuted
                                }
                            }
                        }
                        ESimSpinner { objectName: "codeBusy"; visible: st.codeBusy; running: st.codeBusy }
                        PushButton {
                            objectName: "applyCode"
                            visible: !st.codeBusy
                            enabled: st.canApply
                            text: st.text("Apply")
                            onClicked: st.applyCode()
                        }
                    }
                    Row {
                        objectName: "codeApplied"
                        visible: st.appliedLine !== ""
                        spacing: 6
                        Symbol { name: "checkmark.seal.fill"; size: 14; color: Theme.green; anchors.verticalCenter: parent.verticalCenter }
                        StyledText { text: st.appliedLine; textStyle: "footnote"; color: Theme.green; anchors.verticalCenter: parent.verticalCenter }
                    }
                    StyledText {
                        objectName: "codeReason"
                        visible: st.reasonLine !== ""
                        width: parent.width
                        text: st.reasonLine
                        textStyle: "footnote"
                        color: Theme.orangeOnCard
                        wrapMode: Text.Wrap
                        elide: Text.ElideNone
                    }
                }
                // 4: the totals.
                Section {
                    objectName: "totalsSection"
                    footer: st.text("One payment, no subscription. Prices in US dollars.")
                    ValueRow { objectName: "priceRow"; visible: st.listPrice !== ""; label: st.text("Price"); value: st.listPrice }
                    ValueRow { objectName: "discountRow"; visible: st.discount !== ""; label: st.text("Discount"); value: st.discount; valueColor: Theme.green }
                    ValueRow { objectName: "totalRow"; strong: true; label: st.text("Total"); value: st.total }
                }
                // 5: who delivers it.
                Section {
                    objectName: "providerSection"
                    footer: st.providerNote
                }
            }
        }

        // The pay bar: the error line and the pay button; the crypto panel carries the payment instead.
        Column {
            objectName: "payBar"
            visible: st.paidOrder === "" && st.showsPayBar
            Layout.fillWidth: true
            leftPadding: 20
            rightPadding: 20
            topPadding: 10
            bottomPadding: 8
            spacing: 8
            Row {
                objectName: "payError"
                visible: st.error !== ""
                width: parent.width - 40
                spacing: 6
                Symbol { id: warning; name: "exclamationmark.triangle.fill"; size: 14; color: Theme.orange; anchors.verticalCenter: parent.verticalCenter }
                StyledText {
                    objectName: "payErrorText"
                    width: parent.width - warning.width - 6
                    text: st.error
                    textStyle: "footnote"
                    color: Theme.orange
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                }
            }
            ESimPrimaryButton {
                objectName: "payButton"
                width: parent.width - 40
                enabled: !st.busy && st.ready
                busy: st.busy
                symbol: st.rail === "apple" ? "applelogo" : ""
                text: st.payLabel
                onClicked: st.pay()
            }
        }
    }
}
