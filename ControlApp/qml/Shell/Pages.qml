pragma Singleton
import QtQuick

// The page registry: the view of each page name. A page's area replaces its placeholder by adding
// its entry here; names without one show the placeholder.
QtObject {
    readonly property var views: ({
        "home": "qrc:/qt/qml/SarnVPN/Home/HomePage.qml",
        "apps": "qrc:/qt/qml/SarnVPN/Firewall/AppsPage.qml",
        "settings": "qrc:/qt/qml/SarnVPN/Settings/SettingsView.qml",
        "account": "qrc:/qt/qml/SarnVPN/Account/AccountPage.qml",
        "guardianRules": "qrc:/qt/qml/SarnVPN/Guardian/GuardianRulesView.qml",
        "map": "qrc:/qt/qml/SarnVPN/Traffic/MacMapPage.qml",
        "timeline": "qrc:/qt/qml/SarnVPN/Traffic/MacTimelinePage.qml",
        "esim": "qrc:/qt/qml/SarnVPN/ESim/ESimTabRoot.qml",
        "guardianProfiles": "qrc:/qt/qml/SarnVPN/Guardian/GuardianProfilesView.qml",
        "guardianPlaces": "qrc:/qt/qml/SarnVPN/Guardian/GuardianPlacesView.qml",
        "guardianCustomList": "qrc:/qt/qml/SarnVPN/Guardian/GuardianCustomListView.qml",
        "ask": "qrc:/qt/qml/SarnVPN/Ask/MacAskSheet.qml",
        "guardianNoticeDetail": "qrc:/qt/qml/SarnVPN/GuardianHome/GuardianNoticeDetail.qml",
        "guardianPanel": "qrc:/qt/qml/SarnVPN/Guardian/GuardianPanel.qml",
        "protection": "qrc:/qt/qml/SarnVPN/Guardian/MacProtectionPage.qml",
        "panel": "qrc:/qt/qml/SarnVPN/Windows/MenuBarPanel.qml"
    })

    function source(name) {
        return views[name] !== undefined ? views[name] : Qt.resolvedUrl("PagePlaceholder.qml")
    }
}
