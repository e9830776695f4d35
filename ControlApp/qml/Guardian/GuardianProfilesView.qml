import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Shell
import SarnVPN.Guardian

// The Profiles page on a navigation stack of its own: its links push the extra ad lists page, the
// countries and regions page and the custom list page, which share the page's state. The state is
// made when the page first shows and refreshed each time the page shows again.
Rectangle {
    id: view
    objectName: "guardianProfiles"
    property string pageName: "guardianProfiles"
    property alias profilesState: sharedState
    property alias stack: stack
    color: Theme.pageBackground

    GuardianProfilesState { id: sharedState }

    function open(target) {
        if (target === "moreAds") return stack.push(moreAds)
        const name = target === "places" ? "guardianPlaces" : "guardianCustomList"
        const props = { pageName: name }
        // A page still standing in as a placeholder takes no state.
        if (Pages.views[name] !== undefined) props.profilesState = sharedState
        const page = stack.push(Pages.source(name), props)
        if (page && page.done) page.done.connect(() => stack.pop())
    }

    // The title bar: back while a sub-page shows, then the shown page's title.
    RowLayout {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        height: 32
        spacing: 6
        Symbol {
            objectName: "back"
            visible: stack.depth > 1
            name: "chevron.forward"
            rotation: 180
            size: 14
            color: Theme.accentText
            TapHandler { onTapped: stack.pop() }
            Accessible.role: Accessible.Button
            Accessible.name: sharedState.text("Back")
            Accessible.onPressAction: stack.pop()
        }
        StyledText {
            objectName: "title"
            Layout.fillWidth: true
            text: stack.currentItem && stack.currentItem.title ? stack.currentItem.title : ""
            textStyle: "title3"
            font.weight: Font.DemiBold
            maximumLineCount: 1
        }
        // The shown page's one action ("Save"), when it has one.
        StyledText {
            objectName: "barAction"
            readonly property var page: stack.currentItem
            visible: page && page.actionText !== undefined
            enabled: visible && page.actionEnabled === true
            text: visible ? page.actionText : ""
            font.weight: Font.DemiBold
            color: Theme.accentText
            opacity: enabled ? 1 : 0.4
            TapHandler { onTapped: parent.page.action() }
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.onPressAction: if (enabled) page.action()
        }
    }

    C.StackView {
        id: stack
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        // No transitions: nothing moves but what the user moves.
        pushEnter: null
        pushExit: null
        popEnter: null
        popExit: null
        replaceEnter: null
        replaceExit: null
        initialItem: GuardianProfileList {
            objectName: "profilesList"
            title: sharedState.text("Profiles")
            profilesState: sharedState
            model: sharedState.rows
            onOpen: (target) => view.open(target)
            C.StackView.onActivated: sharedState.refresh()
        }
    }

    Component {
        id: moreAds
        GuardianProfileList {
            objectName: "moreAdsList"
            title: sharedState.text("More ad lists")
            profilesState: sharedState
            model: sharedState.adRows
        }
    }
}
