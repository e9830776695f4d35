import QtQuick
import SarnVPN.Style
import SarnVPN.Web

// The privacy policy: the site's "/privacy" page in a web sheet, or only the words "Privacy
// Policy" when the brand names no web host.
Loader {
    id: view
    signal dismissed()

    objectName: "privacyPolicy"
    sourceComponent: WebLinks.privacyURL !== "" ? sheet : placeholder

    Component {
        id: sheet
        WebSheet {
            url: WebLinks.privacyURL
            onDismissed: view.dismissed()
        }
    }
    Component {
        id: placeholder
        Rectangle {
            implicitWidth: label.implicitWidth + 32
            implicitHeight: label.implicitHeight + 32
            color: Theme.appBackground
            StyledText {
                id: label
                objectName: "privacyPlaceholder"
                anchors.centerIn: parent
                text: WebLinks.text("Privacy Policy")
            }
        }
    }
}
