import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import SarnVPN.Style
import SarnVPN.ESim

// The eSIM shop's entry page: "Where are you going?", the search with instant local matches and a
// server search, the collections, Local / Regional / Global, the continent chips with "Near me",
// letter sections and the phone-number promotion. Rows push onto the page's own stack.
Rectangle {
    id: page
    objectName: "esimMarket"
    color: Theme.pageBackground
    property alias market: market
    property alias stack: stack
    // Set by a host that shows the phone-number page itself: the promotion then asks for it.
    property bool numberOutside: false
    signal numberRequested()

    ESimMarketState { id: market }

    Shortcut {
        sequences: ["Ctrl+R", "F5"]
        onActivated: market.refresh()
    }

    // Title bar: back while a pushed page shows, the title, and Reload.
    Item {
        id: toolbar
        anchors.left: parent.left
        anchors.right: parent.right
        height: 40
        ToolButton {
            objectName: "esimBack"
            visible: stack.depth > 1
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            Accessible.name: market.text("Back")
            onClicked: stack.pop()
            contentItem: Symbol { name: "chevron.backward"; size: 14; color: Theme.ink }
            background: Item {}
        }
        StyledText {
            objectName: "esimTitle"
            anchors.centerIn: parent
            text: stack.depth > 1 && stack.currentItem && stack.currentItem.title !== undefined ? stack.currentItem.title : market.text("eSIM")
            textStyle: "headline"
            elide: Text.ElideNone
            Accessible.role: Accessible.Heading
        }
        ToolButton {
            objectName: "esimReload"
            visible: stack.depth === 1
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            Accessible.name: market.text("Reload")
            ToolTip.visible: hovered
            ToolTip.text: market.text("Reload")
            onClicked: market.refresh()
            contentItem: Symbol { name: "arrow.clockwise"; size: 14; color: Theme.brandOnBackground }
            background: Item {}
        }
    }

    StackView {
        id: stack
        anchors.top: toolbar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        initialItem: shop
        // Coming back to the shop counts as coming on screen again.
        onDepthChanged: if (depth === 1) market.appeared(); else market.disappeared()
    }

    Component.onCompleted: market.appeared()
    Component.onDestruction: market.disappeared()

    Component {
        id: destinationPage
        ESimDestinationView {}
    }

    Component {
        id: collectionPage
        ESimCollectionView {}
    }

    Component {
        id: placeholder
        Rectangle {
            property string title
            color: Theme.pageBackground
            StyledText {
                objectName: "pushedTitle"
                anchors.centerIn: parent
                text: parent.title
                textStyle: "title"
                secondary: true
            }
        }
    }

    Component {
        id: shop
        Item {
            ESimErrorState {
                objectName: "catalogError"
                anchors.fill: parent
                visible: market.showsError
                message: market.errorMessage
                retryText: market.text("Try again")
                onRetry: market.retryCatalog()
            }

            ListView {
                id: list
                objectName: "marketList"
                visible: !market.showsError
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                bottomMargin: 20
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: market.rows
                // Beside the rows, in the page's margin, so it never covers a price.
                ScrollBar.vertical: PageScrollBar {
                    parent: list.parent
                    x: list.x + list.width + 6
                    y: list.y
                    height: list.height
                }
                // Scrolling drops the search field's focus, as a keyboard would go away.
                onMovementStarted: list.forceActiveFocus()

                header: Column {
                    width: list.width
                    spacing: 0
                    ESimGlobeHeader {
                        width: parent.width
                        title: market.text("Where are you going?")
                        routes: [["US", "GB"], ["GB", "JP"]]
                    }
                    Item { width: 1; height: 10 }
                    ESimCapsule {
                        id: searchCapsule
                        objectName: "searchCapsule"
                        width: parent.width
                        height: 50
                        TapHandler { onTapped: field.forceActiveFocus() }
                        Symbol {
                            id: glass
                            x: 16
                            anchors.verticalCenter: parent.verticalCenter
                            name: "magnifyingglass"
                            size: 15
                            color: Theme.inkMuted
                        }
                        TextInput {
                            id: field
                            objectName: "searchField"
                            anchors.left: glass.right
                            anchors.leftMargin: 10
                            anchors.right: clear.visible ? clear.left : parent.right
                            anchors.rightMargin: clear.visible ? 10 : 16
                            anchors.verticalCenter: parent.verticalCenter
                            clip: true
                            color: Theme.ink
                            font.pixelSize: TextStyles.size("body")
                            selectByMouse: true
                            inputMethodHints: Qt.ImhNoPredictiveText
                            Accessible.name: market.text("Country, region or city")
                            text: market.query
                            onTextEdited: market.query = text
                            StyledText {
                                anchors.fill: parent
                                verticalAlignment: Text.AlignVCenter
                                visible: field.text.length === 0
                                text: market.text("Country, region or city")
                                color: Theme.inkMuted
                            }
                        }
                        T.AbstractButton {
                            id: clear
                            objectName: "searchClear"
                            visible: market.query.length > 0
                            width: 22
                            height: 22
                            anchors.right: parent.right
                            anchors.rightMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            Accessible.name: market.text("Clear")
                            onClicked: {
                                market.clearQuery()
                                field.focus = false
                            }
                            contentItem: Symbol { name: "xmark.circle.fill"; size: 16; color: Theme.inkMuted }
                        }
                    }
                    Item { width: 1; height: 10 }

                    // Collections.
                    Column {
                        visible: market.browsing && market.collections.length > 0
                        width: parent.width
                        spacing: 6
                        StyledText {
                            leftPadding: 8
                            text: market.text("Collections")
                            textStyle: "footnote"
                            secondary: true
                            font.weight: Font.DemiBold
                        }
                        // Cards are made as they scroll in, so a long strip asks only for the pictures it shows.
                        ListView {
                            objectName: "collectionStrip"
                            width: parent.width
                            height: 164
                            orientation: ListView.Horizontal
                            boundsBehavior: Flickable.StopAtBounds
                            clip: true
                            spacing: 12
                            model: market.collections
                            delegate: Item {
                                required property var modelData
                                width: 280
                                height: 164
                                ESimCollectionCard {
                                    y: 2
                                    objectName: "collection_" + modelData.id
                                    title: modelData.title
                                    dates: modelData.dates
                                    image: modelData.image
                                    onActivated: stack.push(collectionPage, { collectionId: modelData.id })
                                }
                            }
                        }
                        Item { width: 1; height: 8 }
                    }

                    // Category bar, its explanation and, for local eSIMs, the chips.
                    Column {
                        visible: market.browsing
                        width: parent.width
                        topPadding: 12
                        bottomPadding: 12
                        spacing: 10
                        ESimCategoryBar {
                            objectName: "categoryBar"
                            width: parent.width
                            items: market.categoryItems
                            selection: market.category
                            titleOf: function(item) { return market.categoryTitle(item) }
                            spring: market.pillSpring
                            damping: market.pillDamping
                            onSelected: function(item) { market.category = item }
                        }
                        StyledText {
                            objectName: "categoryExplanation"
                            width: parent.width
                            leftPadding: 8
                            rightPadding: 8
                            text: market.explanation
                            textStyle: "footnote"
                            color: Theme.inkMuted
                            wrapMode: Text.Wrap
                            elide: Text.ElideNone
                        }
                        ESimContinentChips {
                            objectName: "continentChips"
                            visible: market.category === "local"
                            width: parent.width
                            chips: market.chips
                            selection: market.filter
                            onToggled: function(id) { market.toggleChip(id) }
                        }
                    }
                }

                delegate: Item {
                    id: cell
                    required property int index
                    required property string kind
                    required property string title
                    required property string subtitle
                    required property string flag
                    required property bool country
                    required property string symbol
                    required property color tint
                    required property string price
                    required property string destId
                    required property bool first
                    required property bool last
                    width: ListView.view.width
                    height: kind === "section" ? 34 : kind === "promo" ? 72 : kind === "empty" || kind === "busy" ? emptyView.implicitHeight + 48 : 56
                    objectName: kind === "destination" ? "row_" + destId : kind + "_" + index

                    // Card behind a row, rounded at the ends of its group.
                    Rectangle {
                        visible: cell.kind === "destination" || cell.kind === "promo" || cell.kind === "skeleton"
                        anchors.fill: parent
                        anchors.topMargin: cell.kind === "promo" ? 16 : 0
                        radius: 10
                        color: Theme.card
                        Rectangle { visible: !cell.first; anchors { left: parent.left; right: parent.right; top: parent.top } height: 10; color: parent.color }
                        Rectangle { visible: !cell.last; anchors { left: parent.left; right: parent.right; bottom: parent.bottom } height: 10; color: parent.color }
                        Rectangle {
                            visible: !cell.last
                            anchors { left: parent.left; right: parent.right; bottom: parent.bottom; leftMargin: 64 }
                            height: 1
                            color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.08)
                        }
                    }
                    StyledText {
                        visible: cell.kind === "section"
                        anchors.left: parent.left
                        anchors.leftMargin: 8
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.bottomMargin: 6
                        text: cell.title
                        textStyle: "footnote"
                        font.weight: Font.DemiBold
                        secondary: true
                    }
                    ESimDestinationRow {
                        visible: cell.kind === "destination"
                        anchors.fill: parent
                        anchors.leftMargin: 14
                        anchors.rightMargin: 14
                        title: cell.title
                        subtitle: cell.subtitle
                        country: cell.country
                        flag: cell.flag
                        symbol: cell.symbol
                        tint: cell.tint
                        price: cell.price
                        fromText: market.text("from")
                    }
                    ESimSkeletonRow {
                        visible: cell.kind === "skeleton"
                        anchors.fill: parent
                        anchors.leftMargin: 14
                        anchors.rightMargin: 14
                        anchors.topMargin: 6
                        anchors.bottomMargin: 6
                    }
                    Row {
                        visible: cell.kind === "promo"
                        x: 14
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.verticalCenterOffset: 8
                        spacing: 12
                        Rectangle {
                            width: 36
                            height: 36
                            radius: 10
                            gradient: Gradient {
                                GradientStop { position: 0; color: Theme.accent }
                                GradientStop { position: 1; color: Theme.accentDeep }
                            }
                            Symbol { anchors.centerIn: parent; name: "phone.badge.plus"; size: 17; color: "white" }
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            StyledText { objectName: "promoTitle"; text: market.text("A real US number"); font.weight: Font.Medium }
                            StyledText {
                                width: cell.width - 90
                                text: market.keyed("A second line on this iPhone. No account, no ID.", "A second line on your phone. No account, no ID.")
                                textStyle: "footnote"
                                secondary: true
                            }
                        }
                    }
                    Column {
                        id: emptyView
                        visible: cell.kind === "empty" || cell.kind === "busy"
                        anchors.centerIn: parent
                        width: parent.width
                        spacing: 8
                        BusyIndicator {
                            objectName: "searchBusy"
                            visible: cell.kind === "busy"
                            running: visible
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 24
                            height: 24
                        }
                        Symbol {
                            visible: cell.kind === "empty"
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: "magnifyingglass"
                            size: 22
                            color: Theme.secondary
                        }
                        StyledText {
                            objectName: "noMatches"
                            visible: cell.kind === "empty"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: market.textWith("No destinations match “%@”.", market.query)
                            secondary: true
                        }
                        StyledText {
                            visible: cell.kind === "empty"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: market.text("Try a nearby country or a regional eSIM.")
                            textStyle: "footnote"
                            secondary: true
                        }
                    }
                    TapHandler {
                        enabled: cell.kind === "destination" || cell.kind === "promo"
                        onTapped: cell.kind === "promo" ? (page.numberOutside ? page.numberRequested() : stack.push(placeholder, { title: market.text("A real US number") }))
                                                        : stack.push(destinationPage, { destId: cell.destId })
                    }
                }
            }
        }
    }
}
