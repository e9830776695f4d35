import QtQuick
import SarnVPN.Style
import SarnVPN.ESim

// A remote picture over the accent gradient it shows until (or instead of) the picture. Only
// http(s) addresses are asked for, through the shop's picture cache; the view does not clip.
Item {
    id: view
    property string url
    property real radius: 0
    readonly property bool wanted: /^https?:\/\//i.test(url)
    readonly property bool loaded: picture.status === Image.Ready
    Rectangle {
        anchors.fill: parent
        radius: view.radius
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.55) }
            GradientStop { position: 1; color: Qt.rgba(Theme.accentDeep.r, Theme.accentDeep.g, Theme.accentDeep.b, 0.55) }
        }
    }
    ESimPictures { id: pictures }
    Image {
        id: picture
        objectName: "remotePicture"
        // A picture already decoded in memory shows at once; one that has to be fetched or
        // decoded fades in.
        // Worked out when the address is set (the binding reads nothing else that changes).
        property bool fades: !(view.wanted && pictures.inMemory(view.url))
        anchors.fill: parent
        asynchronous: true
        cache: false
        fillMode: Image.PreserveAspectCrop
        source: view.wanted ? "image://esim/" + encodeURIComponent(view.url) : ""
        visible: status === Image.Ready
        opacity: status === Image.Ready ? 1 : 0
        Behavior on opacity { enabled: picture.fades; NumberAnimation { duration: 250; easing.type: Easing.OutQuad } }
    }
}
