import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// The hairline between the sheet's parts.
Rectangle {
    Layout.fillWidth: true
    Layout.preferredHeight: 1
    color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.25)
}
