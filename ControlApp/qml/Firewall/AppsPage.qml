import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Shell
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

    // The assistant's sheet while showAsk is on; closing it turns showAsk off.
    Loader {
        active: st.showAsk
        sourceComponent: AskSheetWindow {
            transientParent: page.Window.window
            visible: true
            onClosing: st.showAsk = false
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Title bar, 40 points like RingsNav's, with the toolbar trailing.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            StyledText {
                objectName: "appsTitle"
                // Centred, unless the toolbar needs the room: then just before it.
                x: Math.max(12, Math.min((parent.width - width) / 2, toolbar.x - width - 24))
                anchors.verticalCenter: parent.verticalCenter
                text: (st.texts.title ?? "")
                textStyle: "headline"
                Accessible.role: Accessible.Heading
            }
            RowLayout {
                id: toolbar
                objectName: "appsToolbar"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                PushButton {
                    id: assistant
                    objectName: "assistantButton"
                    leftPadding: 30
                    text: st.toolbar.assistant ?? ""
                    onClicked: st.showAsk = true
                    Symbol {
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        name: "bubble.left.and.text.bubble.right"
                        size: 14
                        color: Theme.ink
                        Accessible.ignored: true
                    }
                }
                StyledText { text: st.toolbar.modeTitle ?? ""; textStyle: "callout"; secondary: true }
                SegmentedPicker {
                    id: mode
                    objectName: "modePicker"
                    options: st.toolbar.modeOptions ?? []
                    value: st.toolbar.mode ?? "learn"
                    onPicked: value => st.setMode(value)
                    HoverHandler { id: modeHover }
                    ToolTip.visible: modeHover.hovered
                    ToolTip.text: st.toolbar.modeTooltip ?? ""
                }
                PushButton {
                    id: protect
                    objectName: "protectModeButton"
                    readonly property bool on: st.toolbar.protectOn ?? false
                    leftPadding: 30
                    text: st.toolbar.protectTitle ?? ""
                    down: on || pressed
                    onClicked: st.setProtectMode(!on)
                    ToolTip.visible: hovered
                    ToolTip.text: st.toolbar.protectTooltip ?? ""
                    Symbol {
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        name: "checkmark.shield"
                        size: 14
                        color: protect.on ? Theme.crimson : Theme.ink
                        Accessible.ignored: true
                    }
                }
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

        QuestionBar {
            objectName: "questionBar"
            visible: st.sections.questions && (st.question.present ?? false)
            pageState: st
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
