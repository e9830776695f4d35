import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import SarnVPN.Style
import SarnVPN.ESim

// "My eSIMs": this device's eSIMs by phase, then the two ways of moving them by access code.
// Rows push the eSIM's page onto this page's own stack.
Rectangle {
    id: page
    objectName: "esimMine"
    color: Theme.pageBackground
    readonly property alias mine: st
    readonly property alias stack: stack
    property alias restoreOpen: restoreLoader.active
    property alias codeOpen: codeLoader.active

    ESimMineState { id: st }

    Shortcut {
        sequences: ["Ctrl+R", "F5"]
        onActivated: st.reload()
    }

    ESimPageBar {
        id: toolbar
        anchors.left: parent.left
        anchors.right: parent.right
        title: stack.depth > 1 && stack.currentItem && stack.currentItem.title !== undefined ? stack.currentItem.title : st.text("My eSIMs")
        backText: st.text("Back")
        reloadText: stack.depth === 1 ? st.text("Reload") : ""
        canGoBack: stack.depth > 1
        onBack: stack.pop()
        onReload: st.reload()
    }

    StackView {
        id: stack
        anchors.top: toolbar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        initialItem: list
        onDepthChanged: if (depth === 1) st.appeared()
    }
    Component.onCompleted: st.appeared()

    // Each presentation starts afresh; a dialog closed a moment ago does not close the new one.
    function present(loader) {
        loader.active = false
        loader.active = true
    }
    function dismissed(loader) {
        if (loader.item && !loader.item.visible) loader.active = false
    }

    Component {
        id: simPage
        ESimDetailView {}
    }

    component ActionRow: T.AbstractButton {
        id: action
        property string symbol
        width: parent ? parent.width : 0
        implicitHeight: 30
        Accessible.name: text
        contentItem: Row {
            spacing: 10
            Symbol { anchors.verticalCenter: parent.verticalCenter; name: action.symbol; size: 16; color: Theme.brandOnCard }
            StyledText { anchors.verticalCenter: parent.verticalCenter; text: action.text; color: Theme.brandOnCard }
        }
        background: Item {}
    }

    Component {
        id: list
        Flickable {
            objectName: "mineList"
            contentHeight: column.implicitHeight + 20
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: PageScrollBar {}
            Column {
                id: column
                x: 20
                width: parent.width - 40
                ESimListSection {
                    objectName: "mineLoading"
                    visible: st.block === "loading"
                    width: parent.width
                    Repeater {
                        model: 3
                        ESimSkeletonRow { width: parent.width }
                    }
                }
                Repeater {
                    model: st.block === "list" ? st.sections : []
                    ESimListSection {
                        objectName: "mineSection"
                        required property var modelData
                        width: column.width
                        header: modelData.title
                        Repeater {
                            model: modelData.sims
                            T.AbstractButton {
                                objectName: "simRow"
                                required property var modelData
                                width: parent.width
                                implicitHeight: row.implicitHeight
                                Accessible.name: row.spoken
                                onClicked: stack.push(simPage, { iccid: modelData.iccid })
                                contentItem: Item {
                                    ESimSimRow {
                                        id: row
                                        anchors.left: parent.left
                                        anchors.right: chevron.left
                                        anchors.rightMargin: 8
                                        sim: modelData
                                    }
                                    Symbol {
                                        id: chevron
                                        anchors.right: parent.right
                                        anchors.verticalCenter: parent.verticalCenter
                                        name: "chevron.forward"
                                        size: 12
                                        color: Theme.secondary
                                    }
                                }
                                background: Item {}
                            }
                        }
                    }
                }
                ESimListSection {
                    objectName: "mineEmpty"
                    visible: st.block === "empty"
                    width: parent.width
                    card: false
                    Column {
                        width: parent.width
                        topPadding: 24
                        bottomPadding: 24
                        spacing: 10
                        Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "simcard"; size: 40; color: Theme.secondary }
                        StyledText {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: st.text("No eSIMs yet")
                            textStyle: "headline"
                        }
                        StyledText {
                            objectName: "emptyText"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: st.emptyText
                            textStyle: "subheadline"
                            secondary: true
                            wrapMode: Text.Wrap
                            elide: Text.ElideNone
                        }
                    }
                }
                ESimListSection {
                    width: parent.width
                    footer: st.keyed("Your eSIMs belong to this iPhone, no account needed. The access code moves them to another phone.", "Your eSIMs belong to this computer, no account needed. The access code moves them to another device.")
                    ActionRow {
                        objectName: "restoreButton"
                        symbol: "arrow.down.circle"
                        text: st.keyed("Restore eSIMs on this phone", "Restore eSIMs on this computer")
                        onClicked: page.present(restoreLoader)
                    }
                    ActionRow {
                        objectName: "codeButton"
                        symbol: "lock.fill"
                        text: st.text("Your access code")
                        onClicked: page.present(codeLoader)
                    }
                }
            }
        }
    }

    Loader {
        id: restoreLoader
        objectName: "restoreLoader"
        active: false
        sourceComponent: ESimRestoreDialog {
            transientParent: page.Window.window
            visible: true
            onVisibleChanged: if (!visible) Qt.callLater(page.dismissed, restoreLoader)
        }
    }
    Loader {
        id: codeLoader
        objectName: "codeLoader"
        active: false
        sourceComponent: ESimAccessCodeDialog {
            transientParent: page.Window.window
            visible: true
            onVisibleChanged: if (!visible) Qt.callLater(page.dismissed, codeLoader)
        }
    }
}
