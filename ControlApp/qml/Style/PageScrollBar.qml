import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Style

// A scroll bar shown exactly while its view's content is taller than the view: a cut-off page says
// there is more below, and a short or empty one shows no thumb. It does not fade: the style's fade
// would draw frames after every layout change.
ScrollBar {
    id: bar
    policy: size < 0.999 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    states: []
    transitions: []
    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 3
        color: Theme.secondary
        opacity: bar.pressed ? 0.9 : 0.6
    }
}
