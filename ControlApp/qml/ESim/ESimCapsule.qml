import QtQuick
import SarnVPN.Style

// The capsule surface of the search field, the category bar and the chips: the card colour with a
// hairline in the text colour at 8 %.
Rectangle {
    radius: height / 2
    color: Theme.card
    border.width: 0.5
    border.color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.08)
}
