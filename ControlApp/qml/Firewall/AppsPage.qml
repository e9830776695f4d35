import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Firewall

// The Apps page: the two service cards, the health warning and the Protect-only strip stacked
// above the app list and the selected app's detail. Drawing only: every rule is AppsPageState's.
Rectangle {
    id: page
    objectName: "appsPage"
    property string pageName: "apps"
    color: Theme.pageBackground
    readonly property alias pageState: st

    AppsPageState { id: st }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Title bar, 40 points like RingsNav's.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            StyledText {
                objectName: "appsTitle"
                anchors.centerIn: parent
                text: (st.texts.title ?? "")
                textStyle: "headline"
                Accessible.role: Accessible.Heading
            }
        }

        ServiceCard {
            objectName: "filterCard"
            visible: st.sections.filterCard
            service: 0
            card: st.filterCard
            pageState: st
        }
        Section {
            objectName: "healthWarning"
            visible: st.sections.health
            tint: Qt.rgba(Theme.orange.r, Theme.orange.g, Theme.orange.b, 0.08)
            Symbol { name: "exclamationmark.triangle.fill"; size: 22; color: Theme.orange; Accessible.ignored: true }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                StyledText { text: st.health.title; textStyle: "headline"; Layout.fillWidth: true }
                StyledText {
                    objectName: "healthText"
                    text: st.health.text
                    textStyle: "callout"
                    secondary: true
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    Layout.fillWidth: true
                }
            }
            PushButton { text: (st.texts.checkAgain ?? ""); onClicked: st.checkAgain(0) }
        }
        ServiceCard {
            objectName: "proxyCard"
            visible: st.sections.proxyCard
            service: 1
            card: st.proxyCard
            pageState: st
        }
        Section {
            objectName: "protectStrip"
            visible: st.sections.strip
            tint: Theme.card
            Symbol {
                objectName: "stripSymbol"
                name: st.strip.symbol
                size: 22
                color: st.strip.active ? Theme.crimson : Theme.secondary
                Accessible.ignored: true
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                StyledText { objectName: "stripTitle"; text: st.strip.title; textStyle: "headline"; Layout.fillWidth: true }
                StyledText {
                    objectName: "stripStatus"
                    text: st.strip.status
                    textStyle: "callout"
                    secondary: true
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    Layout.fillWidth: true
                }
            }
            PushButton { objectName: "stripSettings"; text: (st.texts.settings ?? ""); onClicked: st.openSettings() }
        }

        // The split area: a 240-point list, a divider, the detail.
        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            AppList {
                Layout.preferredWidth: 240
                Layout.maximumWidth: 240
                Layout.fillWidth: false
                Layout.fillHeight: true
                pageState: st
            }
            Rectangle { Layout.fillHeight: true; Layout.preferredWidth: 1; color: Theme.secondary; opacity: 0.3 }
            AppDetail {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 380
                pageState: st
            }
        }
    }
}
