import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Shell
import SarnVPN.Style
import SarnVPN.Home
import SarnVPN.GuardianHome

// Home: the connect dial over the world map, the tunnel's phase in words, "Try Again" after a
// failure, the Guardian card or protection row, the region card and the travel add-ons, at most
// 520 wide and centred; beside it, while connected, the session panel. Layout changes spring only
// when the phase changes, so a rate update moves nothing.
Rectangle {
    id: page
    property string pageName
    objectName: "home"
    color: Theme.appBackground

    HomeState { id: home }
    readonly property alias homeState: home

    // True for a moment after each change of phase: the layout springs only then.
    property bool springing: false
    readonly property bool motion: !Theme.reduceMotion
    Timer {
        id: springWindow
        interval: 1200
        onTriggered: page.springing = false
    }
    // The phase last shown; the first one the model reports is the page's start, not a change.
    property string shownKey
    Connections {
        target: home
        function onStateKeyChanged() {
            const change = page.shownKey !== "" && page.shownKey !== home.stateKey
            page.shownKey = home.stateKey
            if (change) {
                page.springing = page.motion
                springWindow.restart()
            }
            page.showHeadline(change && page.motion)
        }
    }
    function showHeadline(fade) {
        if (nav.stack.currentItem) nav.stack.currentItem.showHeadline(fade)
    }

    // 0 hidden, 1 shown: the panel slides in from the trailing edge and fades, 0.25 s.
    property real panelReveal: home.showsSessionPanel ? 1 : 0
    Behavior on panelReveal {
        enabled: page.motion
        NumberAnimation { duration: 250; easing.type: Easing.InOutQuad }
    }
    readonly property real panelSpace: (home.panelWidth + 24) * panelReveal

    RingsNav {
        id: nav
        anchors.fill: parent
        title: Shell.displayName
        content: Component {
            Item {
                function showHeadline(fade) { headline.show(fade) }
                Flickable {
                    id: scroller
                    objectName: "homeScroll"
                    anchors.top: parent.top
                    anchors.bottom: parent.bottom
                    anchors.left: parent.left
                    width: Math.max(0, parent.width - page.panelSpace)
                    contentWidth: width
                    contentHeight: column.height
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    // Shown while the page is taller than the view, so that a cut-off tile says
                    // there is more below.
                    ScrollBar.vertical: PageScrollBar { objectName: "homeScrollBar" }
                    // A control reached with Tab comes into view.
                    function reveal(item) {
                        let inside = false
                        for (let p = item; p; p = p.parent)
                            if (p === scroller.contentItem) { inside = true; break }
                        if (!inside) return
                        const r = item.mapToItem(scroller.contentItem, 0, 0, item.width, item.height)
                        const bottom = Math.max(0, contentHeight - height)
                        if (r.y < contentY) contentY = Math.max(0, r.y - 12)
                        else if (r.y + r.height > contentY + height) contentY = Math.min(bottom, r.y + r.height + 12 - height)
                    }
                    Connections {
                        target: scroller.Window.window
                        function onActiveFocusItemChanged() {
                            if (scroller.Window.activeFocusItem) scroller.reveal(scroller.Window.activeFocusItem)
                        }
                    }

                    Column {
                        id: column
                        objectName: "homeColumn"
                        width: Math.min(home.maxWidth, scroller.width)
                        x: (scroller.width - width) / 2
                        spacing: 0
                        move: Transition {
                            objectName: "layoutSpring"
                            enabled: page.springing
                            SpringAnimation { property: "y"; spring: home.layoutSpring; damping: home.layoutDamping; epsilon: 0.25 }
                        }

                        // The dial block: the map behind the dial, both centred on the dial's frame.
                        Item {
                            id: dialBlock
                            width: column.width
                            height: dial.height + 8
                            WorldDotsMap {
                                objectName: "worldMap"
                                width: parent.width
                                height: width / aspect
                                anchors.centerIn: dial
                                tint: Theme.dark ? Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.08)
                                                 : Qt.rgba(Theme.crimson.r, Theme.crimson.g, Theme.crimson.b, 0.06)
                            }
                            ConnectDial {
                                id: dial
                                objectName: "dial"
                                y: 8
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: side
                                height: side
                                phase: home.phase
                                dark: Theme.dark
                                reduceMotion: Theme.reduceMotion
                                onClicked: home.toggle()
                                Accessible.role: Accessible.Button
                                Accessible.name: accessibleText
                                Accessible.onPressAction: click()
                            }
                        }

                        // The status block.
                        Column {
                            id: status
                            objectName: "statusBlock"
                            x: 20
                            width: column.width - 40
                            topPadding: 16
                            spacing: 6
                            move: Transition {
                                enabled: page.springing
                                SpringAnimation { property: "y"; spring: home.layoutSpring; damping: home.layoutDamping; epsilon: 0.25 }
                            }

                            // The headline row; a new phase replaces it with a cross-fade.
                            Item {
                                id: headline
                                objectName: "headline"
                                width: parent.width
                                height: current ? current.implicitHeight : 0
                                property Item current: null
                                // Replaces the row when the phase differs, cross-fading when asked.
                                function show(fade) {
                                    if (current && current.key === home.stateKey) return
                                    const old = current
                                    current = headlineRow.createObject(headline, {
                                        key: home.stateKey, icon: home.icon, iconRole: home.iconRole,
                                        title: home.title, titleRole: home.titleRole,
                                        opacity: old && fade ? 0 : 1 })
                                    if (!old) return
                                    old.objectName = "headlineLeaving"
                                    if (fade) {
                                        current.fadeIn()
                                        old.fadeOutAndGo()
                                    } else {
                                        old.destroy()
                                    }
                                }
                                Component.onCompleted: if (home.ready) show(false)
                            }

                            StyledText {
                                id: caption
                                objectName: "caption"
                                width: parent.width
                                text: home.caption
                                textStyle: "subheadline"
                                color: Theme.inkMuted
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                elide: Text.ElideNone
                                font.family: home.captionIsRates ? "DejaVu Sans Mono" : Qt.application.font.family
                                Accessible.role: Accessible.StaticText
                                Accessible.name: home.captionAccessibility
                            }

                            // The protection row: 6 points of extra space, fading in and out.
                            Item {
                                id: protectionSlot
                                objectName: "protectionSlot"
                                width: parent.width
                                height: home.hasProtectionRow ? protection.implicitHeight + 6 : 0
                                visible: home.hasProtectionRow || opacity > 0
                                opacity: home.hasProtectionRow ? 1 : 0
                                Behavior on opacity { enabled: page.motion; NumberAnimation { duration: 250 } }
                                ProtectionRow {
                                    id: protection
                                    objectName: "protectionRow"
                                    y: 6
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: implicitWidth
                                    maximumWidth: parent.width
                                    text: home.protectionRow
                                    hint: home.protectionHint
                                    onClicked: home.openProtection()
                                }
                            }
                        }

                        // "Try Again", 12 below the status block, after a failure only.
                        Item {
                            objectName: "tryAgainSlot"
                            width: column.width
                            height: home.tryAgain ? tryAgain.height + 12 : 0
                            visible: home.tryAgain || tryAgain.opacity > 0
                            Rectangle {
                                id: tryAgain
                                objectName: "tryAgain"
                                y: 12
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: tryAgainLabel.implicitWidth + 40
                                height: Math.max(36, tryAgainLabel.implicitHeight + 14)
                                radius: height / 2
                                color: Theme.crimson
                                opacity: home.tryAgain ? 1 : 0
                                Behavior on opacity { enabled: page.motion; NumberAnimation { duration: 250 } }
                                StyledText {
                                    id: tryAgainLabel
                                    anchors.centerIn: parent
                                    text: home.tryAgainTitle
                                    textStyle: "body"
                                    font.weight: Font.DemiBold
                                    color: "white"
                                }
                                TapHandler { onTapped: home.toggle() }
                                Accessible.role: Accessible.Button
                                Accessible.name: home.tryAgainTitle
                                Accessible.onPressAction: home.toggle()
                            }
                        }

                        // The lower section.
                        Column {
                            id: lower
                            objectName: "lowerSection"
                            x: 20
                            width: column.width - 40
                            topPadding: home.lowerTopInset
                            bottomPadding: 24
                            spacing: 12

                            Loader {
                                active: home.hasProtectionCard
                                width: parent.width
                                sourceComponent: GuardianHomeCard {
                                    connected: home.cardConnected
                                    blockedToday: home.cardBlockedToday
                                    onSeeAll: home.seeAllProtection()
                                }
                            }
                            RegionCard {
                                width: parent.width
                                onPicked: id => home.regionPicked(id)
                            }
                            Column {
                                objectName: "offers"
                                visible: home.showOffers
                                width: parent.width
                                topPadding: 12
                                spacing: 12
                                Column {
                                    width: parent.width
                                    spacing: 2
                                    StyledText {
                                        text: home.offersTitle
                                        textStyle: "footnote"
                                        font.weight: Font.DemiBold
                                        color: Theme.inkMuted
                                        Accessible.role: Accessible.Heading
                                    }
                                    StyledText {
                                        width: parent.width
                                        text: home.offersNote
                                        textStyle: "footnote"
                                        color: Theme.inkMuted
                                        wrapMode: Text.Wrap
                                        elide: Text.ElideNone
                                    }
                                }
                                Row {
                                    width: parent.width
                                    spacing: 12
                                    Repeater {
                                        model: home.offers
                                        delegate: OfferTile {
                                            required property var modelData
                                            required property int index
                                            objectName: "offer." + modelData.icon
                                            width: (parent.width - 12) / 2
                                            icon: modelData.icon
                                            title: modelData.title
                                            line: modelData.line
                                            onClicked: index === 0 ? home.openData() : home.openNumber()
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                // The session panel, 260 wide, 24 from the top and the trailing edge.
                Loader {
                    id: panelLoader
                    objectName: "sessionPanelLoader"
                    active: home.showsSessionPanel || page.panelReveal > 0
                    x: parent.width - page.panelSpace + (1 - page.panelReveal) * 24
                    y: 24
                    width: home.panelWidth
                    opacity: page.panelReveal
                    sourceComponent: SessionPanel { home: page.homeState }
                }
            }
        }
    }

    Component {
        id: headlineRow
        Item {
            id: row
            property string key
            property string icon
            property string iconRole
            property string title
            property string titleRole
            objectName: "headlineRow." + key
            width: parent ? parent.width : 0
            implicitHeight: titleText.implicitHeight
            function roleColor(role) {
                return role === "success" ? Theme.success : role === "inkMuted" ? Theme.inkMuted
                     : role === "windowMark" ? Theme.windowMark : Theme.ink
            }
            function fadeIn() { fade.to = 1; fade.start() }
            function fadeOutAndGo() { fade.to = 0; fade.finished.connect(row.destroy); fade.start() }
            NumberAnimation { id: fade; target: row; property: "opacity"; duration: 300; easing.type: Easing.InOutQuad }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, row.width)
                spacing: 8
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: row.icon !== ""
                    name: row.icon
                    size: 18
                    color: row.roleColor(row.iconRole)
                    Accessible.ignored: true
                }
                StyledText {
                    id: titleText
                    objectName: "title"
                    width: Math.min(implicitWidth, row.width - (row.icon !== "" ? 26 : 0))
                    text: row.title
                    textStyle: "title"
                    font.weight: Font.Bold
                    color: row.roleColor(row.titleRole)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                    Accessible.role: Accessible.Heading
                }
            }
        }
    }
}
