import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Style
import SarnVPN.ESim

// The eSIM page: a switch between the shop and "My eSIMs", with the phone-number page and a
// linked destination shown over either while they are open. Made anew each time the page shows.
Rectangle {
    id: root
    objectName: "esimTabRoot"
    color: Theme.pageBackground
    readonly property alias tab: st

    ESimTabRootState { id: st }

    Item {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        height: 40
        SegmentedPicker {
            objectName: "esimSegment"
            anchors.centerIn: parent
            options: [{ value: "shop", title: st.text("eSIM") }, { value: "mine", title: st.text("My eSIMs") }]
            value: st.segment
            onPicked: function(v) { st.segment = v }
        }
    }

    Loader {
        id: half
        objectName: "esimHalf"
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        sourceComponent: st.segment === "mine" ? minePage : shopPage
    }
    Component {
        id: shopPage
        ESimMarketView { numberOutside: true; onNumberRequested: st.openNumber() }
    }
    Component {
        id: minePage
        ESimMineView {}
    }

    // Pushed pages cover the switch; going back closes them.
    Loader {
        objectName: "numberLoader"
        anchors.fill: parent
        z: 2
        active: st.numberShown
        sourceComponent: ESimNumberView { onBack: st.numberClosed() }
    }
    Loader {
        objectName: "linkedLoader"
        anchors.fill: parent
        z: 3
        active: st.linkedDestination !== ""
        sourceComponent: ESimLinkedDestinationView { linkId: st.linkedDestination; onBack: st.linkedClosed() }
    }
}
