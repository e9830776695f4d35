import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Style
import SarnVPN.ESim

// A trip collection: its picture with title and dates, the subtitle, and its destinations (four
// loading rows until they are known, the failure with "Try again" when there are none to show).
Rectangle {
    id: page
    objectName: "esimCollection"
    property alias collectionId: collection.collectionId
    readonly property alias title: collection.title
    property alias collection: collection
    color: Theme.pageBackground

    ESimCollectionState { id: collection }
    // Loaded when made and again each time the page above it is popped (the first activation is
    // the making itself).
    property int activations: 0
    Component.onCompleted: collection.load()
    StackView.onActivated: if (activations++ > 0) collection.load()
    Component {
        id: destinationPage
        ESimDestinationView {}
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: column.height + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: PageScrollBar {}
        Column {
            id: column
            x: 20
            y: 12
            width: scroller.width - 40
            spacing: 14
            Item {
                width: parent.width
                height: 200
                Accessible.role: Accessible.StaticText
                Accessible.name: collection.dates === "" ? collection.title : collection.title + ", " + collection.dates
                ESimRemoteImage { anchors.fill: parent; radius: 14; url: collection.image }
                Rectangle {
                    anchors.fill: parent
                    radius: 14
                    gradient: Gradient {
                        GradientStop { position: 0.5; color: "transparent" }
                        GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.72) }
                    }
                }
                Column {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.margins: 16
                    spacing: 4
                    StyledText { objectName: "collectionTitle"; width: parent.width; text: collection.title; textStyle: "title2"; font.weight: Font.Bold; color: "white" }
                    StyledText { objectName: "collectionDates"; visible: collection.dates !== ""; text: collection.dates; textStyle: "subheadline"; font.weight: Font.DemiBold; color: Qt.rgba(1, 1, 1, 0.85) }
                }
            }
            Rectangle {
                objectName: "collectionSubtitle"
                visible: collection.subtitle !== ""
                width: parent.width
                height: subtitleText.implicitHeight + 20
                radius: 10
                color: Theme.card
                StyledText { id: subtitleText; x: 14; y: 10; width: parent.width - 28; text: collection.subtitle; textStyle: "subheadline"; secondary: true; wrapMode: Text.Wrap; elide: Text.ElideNone }
            }
            // Destinations.
            Column {
                visible: collection.listed
                width: parent.width
                Repeater {
                    model: collection.rows
                    Rectangle {
                        objectName: "collectionRow_" + modelData.destId
                        width: column.width
                        height: 56
                        color: Theme.card
                        radius: 10
                        Rectangle { visible: !modelData.first; anchors { left: parent.left; right: parent.right; top: parent.top } height: 10; color: parent.color }
                        Rectangle { visible: !modelData.last; anchors { left: parent.left; right: parent.right; bottom: parent.bottom } height: 10; color: parent.color }
                        ESimDestinationRow {
                            anchors.fill: parent
                            anchors.leftMargin: 14
                            anchors.rightMargin: 14
                            title: modelData.title
                            subtitle: modelData.subtitle
                            country: modelData.country
                            flag: modelData.flag
                            symbol: modelData.symbol
                            tint: modelData.tint
                            price: modelData.price
                            fromText: collection.text("from")
                        }
                        TapHandler {
                            onTapped: page.StackView.view.push(destinationPage, { destId: modelData.destId, collection: collection })
                        }
                    }
                }
            }
            Rectangle {
                visible: !collection.listed && collection.error !== ""
                width: parent.width
                height: errorColumn.implicitHeight + 24
                radius: 10
                color: Theme.card
                Column {
                    id: errorColumn
                    anchors.centerIn: parent
                    width: parent.width - 32
                    spacing: 10
                    StyledText { objectName: "collectionError"; width: parent.width; text: collection.error; secondary: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; elide: Text.ElideNone }
                    PushButton { objectName: "collectionRetry"; anchors.horizontalCenter: parent.horizontalCenter; text: collection.text("Try again"); onClicked: collection.load() }
                }
            }
            Rectangle {
                visible: !collection.listed && collection.error === ""
                width: parent.width
                height: placeholders.height
                radius: 10
                color: Theme.card
                Column {
                    id: placeholders
                    x: 14
                    width: parent.width - 28
                    Repeater {
                        model: 4
                        ESimSkeletonRow { objectName: "collectionSkeleton"; width: placeholders.width; height: 52 }
                    }
                }
            }
        }
    }
}
