import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.ESim

// One destination: its banner and chips, the data plans and the phone-number plans, the trip and
// its recommended plan, and "Buy now" for the chosen plan.
Rectangle {
    id: page
    objectName: "esimDestination"
    property alias destId: destination.destId
    property alias collection: destination.collection
    readonly property alias title: destination.title
    property alias destination: destination
    color: Theme.pageBackground

    ESimDestinationState {
        id: destination
        onCheckoutRequested: function(planSlug) { checkoutSheet.planSlug = planSlug; checkoutSheet.active = true }
    }
    // On screen when made, and again each time the page above it is popped; off screen when one is
    // pushed over it (the first activation is the making itself).
    property int activations: 0
    Component.onCompleted: destination.appeared()
    Component.onDestruction: destination.disappeared()
    StackView.onActivated: if (activations++ > 0) destination.appeared()
    StackView.onDeactivated: destination.disappeared()
    Shortcut {
        sequences: ["Ctrl+R", "F5"]
        enabled: page.visible
        onActivated: destination.refresh()
    }

    component PlanSection: Column {
        id: section
        property string key
        property string header
        property var plans: []
        property string footer
        visible: destination.loaded && plans.length > 0
        objectName: "planSection_" + key
        width: column.width
        spacing: 6
        StyledText { leftPadding: 8; text: section.header; textStyle: "footnote"; font.weight: Font.DemiBold; secondary: true }
        Rectangle {
            width: parent.width
            height: planColumn.height + 8
            radius: 10
            color: Theme.card
            Column {
                id: planColumn
                x: 14
                y: 4
                width: parent.width - 28
                Repeater {
                    model: section.plans
                    ESimPlanRowContent {
                        required property var modelData
                        objectName: "plan_" + modelData.slug
                        width: planColumn.width
                        plan: modelData
                        selected: modelData.selected
                        onClicked: destination.select(modelData.slug)
                    }
                }
            }
        }
        StyledText { leftPadding: 8; width: parent.width; text: section.footer; textStyle: "footnote"; secondary: true; wrapMode: Text.Wrap; elide: Text.ElideNone }
    }

    Flickable {
        id: scroller
        objectName: "destinationScroll"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: buyBar.visible ? buyBar.top : parent.bottom
        contentHeight: column.height + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: PageScrollBar {}

        Column {
            id: column
            x: 20
            y: 12
            width: scroller.width - 40
            spacing: 14

            // Banner.
            Item {
                width: parent.width
                height: 190
                Accessible.role: Accessible.StaticText
                Accessible.name: destination.title + (destination.priceLine !== "" ? ", " + destination.priceLine : "")
                ESimRemoteImage { objectName: "bannerImage"; anchors.fill: parent; radius: 14; url: destination.image }
                Rectangle {
                    anchors.fill: parent
                    radius: 14
                    gradient: Gradient {
                        GradientStop { position: 0.5; color: "transparent" }
                        GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.7) }
                    }
                }
                Row {
                    anchors.left: parent.left
                    anchors.bottom: parent.bottom
                    anchors.margins: 16
                    spacing: 10
                    StyledText { text: destination.flag; font.pixelSize: 34; elide: Text.ElideNone; anchors.verticalCenter: parent.verticalCenter; color: "white" }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        StyledText { objectName: "bannerTitle"; text: destination.title; textStyle: "title2"; font.weight: Font.Bold; color: "white"; width: Math.min(implicitWidth, page.width - 140) }
                        StyledText { objectName: "bannerPrice"; visible: destination.priceLine !== ""; text: destination.priceLine; textStyle: "subheadline"; color: Qt.rgba(1, 1, 1, 0.85) }
                    }
                }
            }

            // Chips.
            Flickable {
                objectName: "destinationChips"
                visible: destination.showsChips
                width: parent.width
                height: 30
                contentWidth: chipRow.width
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Row {
                    id: chipRow
                    y: 2
                    spacing: 8
                    Repeater {
                        model: destination.chips
                        Rectangle {
                            objectName: "destinationChip" + index
                            required property var modelData
                            required property int index
                            height: chipContent.implicitHeight + 10
                            width: chipContent.implicitWidth + 20
                            radius: height / 2
                            color: modelData.accent ? Theme.brandOnCard : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.08)
                            Row {
                                id: chipContent
                                anchors.centerIn: parent
                                spacing: 4
                                Symbol { visible: modelData.symbol !== ""; name: modelData.symbol; size: TextStyles.size("caption2"); color: modelData.accent ? "white" : Theme.ink; anchors.verticalCenter: parent.verticalCenter }
                                StyledText { objectName: "chipText"; text: modelData.text; textStyle: "caption"; font.weight: Font.DemiBold; color: modelData.accent ? "white" : Theme.ink; elide: Text.ElideNone; anchors.verticalCenter: parent.verticalCenter }
                            }
                        }
                    }
                }
            }

            // Error, or placeholders, or the plans.
            Rectangle {
                visible: destination.error !== "" && !destination.loaded
                width: parent.width
                height: errorColumn.implicitHeight + 24
                radius: 10
                color: Theme.card
                Column {
                    id: errorColumn
                    anchors.centerIn: parent
                    width: parent.width - 32
                    spacing: 10
                    StyledText { objectName: "destinationError"; width: parent.width; text: destination.error; secondary: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; elide: Text.ElideNone }
                    PushButton { objectName: "destinationRetry"; anchors.horizontalCenter: parent.horizontalCenter; text: destination.text("Try again"); onClicked: destination.refresh() }
                }
            }
            Rectangle {
                visible: destination.error === "" && !destination.loaded
                width: parent.width
                height: skeletons.height
                radius: 10
                color: Theme.card
                Column {
                    id: skeletons
                    x: 14
                    width: parent.width - 28
                    Repeater {
                        model: 5
                        ESimSkeletonRow { objectName: "destinationSkeleton"; width: skeletons.width; height: 52 }
                    }
                }
            }

            // The plans: each section's rows are remade only when the plans or the choice change.
            PlanSection {
                key: "data"
                header: destination.text("Data plans")
                plans: destination.dataPlans
                footer: destination.text("Data only. Your main number stays on for calls and texts.")
            }
            PlanSection {
                key: "number"
                header: destination.text("With a phone number")
                plans: destination.numberPlans
                footer: destination.keyed("Data plus a local number with minutes and texts, as a second line on this iPhone.", "Data plus a local number with minutes and texts, as a second line on your phone.")
            }

            // Your trip.
            Column {
                visible: destination.loaded
                width: parent.width
                spacing: 6
                StyledText { leftPadding: 8; text: destination.text("Your trip"); textStyle: "footnote"; font.weight: Font.DemiBold; secondary: true }
                Rectangle {
                    width: parent.width
                    height: tripColumn.height + 20
                    radius: 10
                    color: Theme.card
                    Column {
                        id: tripColumn
                        x: 14
                        y: 10
                        width: parent.width - 28
                        spacing: 12
                        RowLayout {
                            width: parent.width
                            spacing: 8
                            Symbol { name: "calendar"; size: 16; color: Theme.brandOnCard }
                            StyledText { objectName: "tripLabel"; text: destination.text("Trip length") }
                            Item { Layout.fillWidth: true }
                            StyledText {
                                objectName: "tripDays"
                                text: destination.tripText
                                font.weight: Font.DemiBold
                                elide: Text.ElideNone
                            }
                            // The stepper: its two buttons and the arrow keys; the days show beside it.
                            SpinBox {
                                objectName: "tripStepper"
                                from: 0
                                to: 6
                                value: destination.dayIndex
                                editable: false
                                textFromValue: function() { return "" }
                                contentItem: Item { implicitWidth: 8 }
                                implicitWidth: 96
                                onValueModified: destination.dayIndex = value
                                Accessible.name: destination.text("Trip length") + ", " + destination.tripText
                            }
                        }
                        SegmentedPicker {
                            objectName: "usagePicker"
                            width: parent.width
                            options: [{ value: "maps", title: destination.text("Light") }, { value: "socials", title: destination.text("Social") },
                                      { value: "streaming", title: destination.text("Heavy") }]
                            value: destination.usage
                            onPicked: function(value) { destination.usage = value }
                        }
                        ESimSkeletonRow { objectName: "recSkeleton"; visible: destination.recLoading && destination.rec.slug === undefined; width: parent.width; height: 44 }
                        Column {
                            objectName: "recommended"
                            visible: destination.rec.slug !== undefined
                            width: parent.width
                            spacing: 10
                            topPadding: 6
                            bottomPadding: 6
                            // The whole card picks its plan.
                            TapHandler { onTapped: destination.select(destination.rec.slug) }
                            Row {
                                spacing: 4
                                Symbol { name: "sparkles"; size: 12; color: Theme.brandOnCard; anchors.verticalCenter: parent.verticalCenter }
                                StyledText { objectName: "recHeader"; text: destination.rec.header || ""; textStyle: "caption"; font.weight: Font.Bold; color: Theme.brandOnCard }
                            }
                            ESimPlanRowContent {
                                width: parent.width
                                plan: destination.rec
                                featured: true
                                selected: destination.rec.selected === true
                                onClicked: destination.select(destination.rec.slug)
                            }
                            StyledText { objectName: "recReason"; width: parent.width; text: destination.rec.reason || ""; textStyle: "footnote"; secondary: true; wrapMode: Text.Wrap; elide: Text.ElideNone }
                            RowLayout {
                                objectName: "recTip"
                                visible: (destination.rec.tip || "") !== ""
                                width: parent.width
                                spacing: 6
                                Symbol { Layout.alignment: Qt.AlignTop; name: "lightbulb"; size: 13; color: Theme.secondary }
                                StyledText { Layout.fillWidth: true; text: destination.rec.tip || ""; textStyle: "footnote"; secondary: true; wrapMode: Text.Wrap; elide: Text.ElideNone }
                            }
                        }
                    }
                }
            }

            // About the eSIM.
            Column {
                visible: destination.loaded
                width: parent.width
                spacing: 6
                Rectangle {
                    width: parent.width
                    height: infoColumn.height + 20
                    radius: 10
                    color: Theme.card
                    Column {
                        id: infoColumn
                        x: 14
                        y: 10
                        width: parent.width - 28
                        spacing: 8
                        Row { spacing: 8; Symbol { name: "iphone"; size: 14; color: Theme.secondary } StyledText { text: destination.text("Works on any carrier-unlocked iPhone XS or newer."); textStyle: "footnote"; secondary: true } }
                        Row { spacing: 8; Symbol { name: "airplane.arrival"; size: 14; color: Theme.secondary } StyledText { text: destination.text("Install now, it starts when you arrive and connect."); textStyle: "footnote"; secondary: true } }
                    }
                }
                StyledText { objectName: "providerFooter"; leftPadding: 8; width: parent.width; text: destination.providerFooter; textStyle: "footnote"; secondary: true; wrapMode: Text.Wrap; elide: Text.ElideNone }
            }
        }
    }

    // Buy now.
    Rectangle {
        id: buyBar
        visible: destination.buyText !== ""
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 76
        color: Theme.pageBackground
        ESimPrimaryButton {
            objectName: "buyNow"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.bottomMargin: 8
            text: destination.text("Buy now") + ", " + destination.buyText
            onClicked: destination.buy()
            // "Buy now" at the leading edge, the plan's summary at the trailing one (shrinking a
            // little before it is cut).
            contentItem: RowLayout {
                spacing: 12
                StyledText {
                    Layout.leftMargin: 20
                    text: destination.text("Buy now")
                    textStyle: "headline"
                    color: Theme.onAccent
                    elide: Text.ElideNone
                }
                StyledText {
                    objectName: "buySummary"
                    Layout.fillWidth: true
                    Layout.rightMargin: 20
                    horizontalAlignment: Text.AlignRight
                    text: destination.buyText
                    textStyle: "headline"
                    color: Theme.onAccent
                    maximumLineCount: 1
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: Math.round(TextStyles.size("headline") * 0.8)
                }
            }
        }
    }

    // The checkout sheet for the chosen plan, over this page's window.
    Loader {
        id: checkoutSheet
        objectName: "checkoutLoader"
        property string planSlug
        active: false
        sourceComponent: ESimCheckoutView {
            transientParent: page.Window.window
            destId: destination.destId
            planSlug: checkoutSheet.planSlug
            visible: true
            onVisibleChanged: if (!visible) Qt.callLater(function() { checkoutSheet.active = false })
        }
    }
}
