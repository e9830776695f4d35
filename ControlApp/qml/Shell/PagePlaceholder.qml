import QtQuick
import SarnVPN.Shell
import SarnVPN.Style

// Stands in for a page that is not built yet: its title on the page background.
Rectangle {
    property string pageName
    // Pages show their title; the settings window and the panel, whose content is not a page, theirs;
    // the protection rules the protection page's.
    property string title: Shell.titleOf(pageName) || (pageName === "settings" ? Shell.settingsWindowTitle
                                                     : pageName === "guardianRules" ? Shell.titleOf("protection")
                                                     : Shell.displayName)

    objectName: "placeholder." + pageName
    color: Theme.appBackground

    StyledText {
        objectName: "placeholderTitle"
        anchors.centerIn: parent
        text: parent.title
        textStyle: "title"
        secondary: true
    }
}
