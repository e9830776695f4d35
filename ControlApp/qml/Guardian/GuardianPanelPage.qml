import QtQuick
import SarnVPN.Guardian

// The protection page while it shows nothing but the Guardian panel: the panel embedded, so its
// live loop runs; the main window makes it afresh each time the page is chosen.
GuardianPanel {
    objectName: "guardianPanelPage"
    pageName: "protection"
    inline: true
}
