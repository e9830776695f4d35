import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Shell
import SarnVPN.Style

// A window of the shell: the stock controls inside (menus, scroll bars) take their colours from
// the Theme, so the whole window follows the appearance.
ApplicationWindow {
    color: Theme.appBackground
    palette.window: Theme.appBackground
    palette.windowText: Theme.ink
    palette.base: Theme.card
    palette.alternateBase: Theme.appBackground
    palette.text: Theme.ink
    palette.button: Theme.card
    palette.buttonText: Theme.ink
    palette.light: Theme.card
    palette.midlight: Theme.card
    palette.mid: Theme.secondary
    palette.dark: Theme.secondary
    palette.highlight: Theme.windowTint
    palette.highlightedText: Theme.onAccent
    palette.placeholderText: Theme.secondary
    palette.toolTipBase: Theme.card
    palette.toolTipText: Theme.ink
}
