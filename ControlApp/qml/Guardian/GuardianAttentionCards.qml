import QtQuick
import SarnVPN.Style
import SarnVPN.Guardian

// The destinations that need attention, most urgent first, as a strip of cards scrolling sideways
// (every one gets a card): what it is in a few words and who runs it, with Trust and Block. With
// none, one quiet line says so.
Item {
    id: root
    required property GuardianTrafficOverviewState overview
    readonly property var sections: overview.sections

    function text(english) { return root.sections ? root.sections.text(english) : english }

    implicitHeight: root.overview.cards.count > 0 ? strip.height + 8 : nothing.implicitHeight + 12

    Row {
        id: nothing
        objectName: "nothingNeedsAttention"
        visible: root.overview.cards.count === 0
        y: 6
        spacing: 6
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "checkmark.circle"
            size: 14
            color: Theme.inkMuted
            Accessible.ignored: true
        }
        StyledText {
            anchors.verticalCenter: parent.verticalCenter
            text: root.text("Nothing needs attention.")
            textStyle: "subheadline"
            color: Theme.inkMuted
            elide: Text.ElideNone
        }
    }

    ListView {
        id: strip
        objectName: "attentionCards"
        visible: root.overview.cards.count > 0
        // The tallest card made so far: cards of one strip share a line, centred on it.
        property real tallest: 0
        y: 4
        width: root.width
        height: tallest
        orientation: ListView.Horizontal
        spacing: 10
        clip: true
        reuseItems: true
        boundsBehavior: Flickable.StopAtBounds
        model: root.overview.cards
        delegate: Rectangle {
            id: card
            required property int index
            required property string host
            required property string accent
            required property string symbol
            required property string tags
            required property var lines
            required property string trustLabel
            required property string blockLabel
            readonly property color tint: Theme.named(accent, Theme.dark)

            objectName: "card." + host
            Accessible.role: Accessible.Grouping
            Accessible.name: host + (tags !== "" ? ", " + tags : "")
            width: 236
            height: content.implicitHeight + 24
            y: (strip.height - height) / 2
            radius: 14
            color: Qt.rgba(tint.r, tint.g, tint.b, 0.10)
            onHeightChanged: strip.tallest = Math.max(strip.tallest, height)
            Component.onCompleted: strip.tallest = Math.max(strip.tallest, height)

            Column {
                id: content
                x: 12
                y: 12
                width: card.width - 24
                spacing: 6

                Row {
                    width: parent.width
                    spacing: 6
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: card.symbol
                        size: 15
                        color: card.tint
                        Accessible.ignored: true
                    }
                    StyledText {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 21
                        text: card.host
                        textStyle: "subheadline"
                        font.weight: Font.DemiBold
                        elide: Text.ElideMiddle
                    }
                }
                StyledText {
                    visible: text !== ""
                    width: parent.width
                    text: card.tags
                    textStyle: "footnote"
                    font.weight: Font.DemiBold
                    opacity: 0.85
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                }
                // Who runs it and its reverse name; the reason is in the tags above.
                GuardianContextLines {
                    width: parent.width
                    lines: card.lines
                }
                Row {
                    spacing: 8
                    GlassButton {
                        id: trust
                        objectName: "trust"
                        text: card.trustLabel
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: trust.clicked()
                        Keys.onEnterPressed: trust.clicked()
                        onClicked: root.overview.trust(card.index)
                        background: Rectangle {
                            implicitWidth: 44
                            implicitHeight: 28
                            radius: 6
                            color: "transparent"
                            border.width: trust.visualFocus ? 2 : 0
                            border.color: Theme.accent
                        }
                        contentItem: StyledText {
                            text: trust.text
                            textStyle: "footnote"
                            font.weight: Font.DemiBold
                            color: Theme.brandOnCard
                            elide: Text.ElideNone
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            opacity: trust.down ? 0.55 : trust.hovered ? 0.8 : 1
                        }
                    }
                    GlassButton {
                        id: block
                        objectName: "block"
                        text: card.blockLabel
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: block.clicked()
                        Keys.onEnterPressed: block.clicked()
                        onClicked: root.overview.block(card.index)
                        background: Rectangle {
                            implicitWidth: 44
                            implicitHeight: 28
                            radius: 6
                            color: "transparent"
                            border.width: block.visualFocus ? 2 : 0
                            border.color: Theme.accent
                        }
                        contentItem: StyledText {
                            text: block.text
                            textStyle: "footnote"
                            font.weight: Font.DemiBold
                            color: Theme.named("red", Theme.dark)
                            elide: Text.ElideNone
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            opacity: block.down ? 0.55 : block.hovered ? 0.8 : 1
                        }
                    }
                }
            }
        }
    }
}
