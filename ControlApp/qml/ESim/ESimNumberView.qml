import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import SarnVPN.Style
import SarnVPN.ESim

// "Second number": a US number with calls and texts next to the user's own line, and the plans
// that come with one, shortest first. A plan opens the checkout over this window.
Rectangle {
    id: page
    objectName: "esimNumber"
    color: Theme.pageBackground
    readonly property alias number: st
    readonly property string title: st.text("Second number")
    signal back()

    ESimNumberState { id: st }
    Component.onCompleted: st.appeared()

    Shortcut {
        sequences: ["Ctrl+R", "F5"]
        onActivated: st.load(true)
    }

    ESimPageBar {
        id: toolbar
        anchors.left: parent.left
        anchors.right: parent.right
        title: page.title
        backText: st.text("Back")
        reloadText: st.text("Reload")
        onBack: page.back()
        onReload: st.load(true)
    }

    component Feature: Row {
        property string symbol
        property string title
        property string detail
        width: parent ? parent.width : 0
        spacing: 14
        topPadding: 2
        bottomPadding: 2
        Item {
            width: 28
            height: 22
            Symbol { anchors.centerIn: parent; name: parent.parent.symbol; size: 18; color: Theme.brandOnCard }
        }
        Column {
            width: parent.width - 42
            spacing: 2
            StyledText { width: parent.width; text: parent.parent.title; textStyle: "subheadline"; font.weight: Font.DemiBold }
            StyledText { width: parent.width; text: parent.parent.detail; textStyle: "footnote"; secondary: true; wrapMode: Text.Wrap; elide: Text.ElideNone }
        }
    }

    Flickable {
        objectName: "numberList"
        anchors.top: toolbar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 20
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: PageScrollBar {}
        Column {
            id: column
            x: 20
            width: parent.width - 40
            ESimListSection {
                width: parent.width
                Column {
                    width: parent.width
                    spacing: 14
                    topPadding: 8
                    bottomPadding: 8
                    Row {
                        spacing: 14
                        Rectangle {
                            width: 56
                            height: 56
                            radius: 15
                            gradient: Gradient {
                                orientation: Gradient.Vertical
                                GradientStop { position: 0; color: Theme.accent }
                                GradientStop { position: 1; color: Theme.accentDeep }
                            }
                            Symbol { anchors.centerIn: parent; name: "phone.badge.plus"; size: 26; color: Theme.onAccent }
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            StyledText { text: st.text("A real US number"); textStyle: "title2"; font.weight: Font.Bold }
                            StyledText { objectName: "fromText"; visible: st.fromText !== ""; text: st.fromText; textStyle: "subheadline"; secondary: true }
                        }
                    }
                    StyledText {
                        width: parent.width
                        text: st.keyed("A second line on this iPhone, next to your own. Use it for sign-up codes, calls and texts.", "A second line on your phone, next to your own. Use it for sign-up codes, calls and texts.")
                        wrapMode: Text.Wrap
                        elide: Text.ElideNone
                    }
                }
                Feature { symbol: "iphone"; title: st.keyed("A second line on this iPhone", "A second line on your phone"); detail: st.text("Your main number and SIM stay as they are.") }
                Feature { symbol: "bubble.left.and.text.bubble.right"; title: st.text("Calls and texts arrive here"); detail: st.text("The line shows in Settings › Cellular, like any other.") }
                Feature { symbol: "person.crop.circle.badge.xmark"; title: st.text("No account, no ID"); detail: st.text("Nothing to sign up for. Pay and install.") }
                Feature { symbol: "antenna.radiowaves.left.and.right"; title: st.text("Data included"); detail: st.text("Every plan comes with mobile data in the US.") }
            }
            ESimListSection {
                objectName: "numberError"
                visible: st.error !== ""
                width: parent.width
                Column {
                    width: parent.width
                    topPadding: 12
                    bottomPadding: 12
                    spacing: 10
                    StyledText {
                        objectName: "numberErrorText"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: st.error
                        secondary: true
                        wrapMode: Text.Wrap
                        elide: Text.ElideNone
                    }
                    PushButton {
                        objectName: "tryAgain"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: st.text("Try again")
                        onClicked: st.load(true)
                    }
                }
            }
            ESimListSection {
                objectName: "numberLoading"
                visible: st.error === "" && !st.loaded
                width: parent.width
                Repeater {
                    model: 4
                    ESimSkeletonRow { width: parent.width }
                }
            }
            ESimListSection {
                objectName: "numberPlans"
                visible: st.loaded
                width: parent.width
                header: st.text("Choose a plan")
                footer: st.text("Needs a carrier-unlocked iPhone that supports eSIM. Your number appears in Settings › Cellular once installed.")
                Repeater {
                    model: st.plans
                    T.AbstractButton {
                        id: planRow
                        objectName: "numberPlanRow"
                        required property var modelData
                        width: parent.width
                        implicitHeight: 52
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData.days + ", " + modelData.minutes + ", " + modelData.texts + ", " + modelData.data + ", " + modelData.price
                        onClicked: { checkoutSheet.planSlug = modelData.slug; checkoutSheet.active = true }
                        contentItem: Item {
                            Column {
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 4
                                StyledText { text: planRow.modelData.days; textStyle: "headline" }
                                Row {
                                    spacing: 10
                                    Repeater {
                                        model: [["phone.fill", planRow.modelData.minutes], ["bubble.left.and.text.bubble.right", planRow.modelData.texts],
                                                ["arrow.left.arrow.right.circle", planRow.modelData.data]]
                                        Row {
                                            required property var modelData
                                            spacing: 3
                                            Symbol { anchors.verticalCenter: parent.verticalCenter; name: modelData[0]; size: 11; color: Theme.secondary }
                                            StyledText { text: modelData[1]; textStyle: "footnote"; secondary: true }
                                        }
                                    }
                                }
                            }
                            StyledText {
                                anchors.right: chevron.left
                                anchors.rightMargin: 12
                                anchors.verticalCenter: parent.verticalCenter
                                text: planRow.modelData.price
                                textStyle: "headline"
                            }
                            Symbol {
                                id: chevron
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                name: "chevron.forward"
                                size: 11
                                color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.6)
                            }
                        }
                        background: Item {}
                    }
                }
            }
        }
    }

    // The checkout for the chosen plan: a new eSIM, no ICCID.
    Loader {
        id: checkoutSheet
        objectName: "checkoutLoader"
        property string planSlug
        active: false
        sourceComponent: ESimCheckoutView {
            transientParent: page.Window.window
            destId: "US"
            planSlug: checkoutSheet.planSlug
            visible: true
            onVisibleChanged: if (!visible) Qt.callLater(function() { checkoutSheet.active = false })
        }
    }
}
