import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// One destination: its flag or region tile, its name with a country count or "5G", and the
// cheapest price when there is one.
RowLayout {
    id: row
    property string title
    property string subtitle
    property bool country: true
    property string flag
    property string symbol
    property color tint: "transparent"
    property string price
    property string fromText: "from"
    spacing: 12

    ESimFlag {
        visible: row.country
        flag: row.flag
        size: 36
    }
    ESimRegionTile {
        visible: !row.country
        symbol: row.symbol
        tint: row.tint
        size: 36
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        StyledText {
            objectName: "destinationName"
            Layout.fillWidth: true
            text: row.title
            font.weight: Font.Medium
        }
        StyledText {
            visible: row.subtitle !== ""
            Layout.fillWidth: true
            text: row.subtitle
            textStyle: "footnote"
            secondary: true
        }
    }
    ColumnLayout {
        visible: row.price !== ""
        Layout.leftMargin: 8
        spacing: 0
        StyledText {
            Layout.alignment: Qt.AlignRight
            text: row.fromText
            textStyle: "caption2"
            secondary: true
            elide: Text.ElideNone
        }
        StyledText {
            objectName: "destinationPrice"
            Layout.alignment: Qt.AlignRight
            text: row.price
            textStyle: "subheadline"
            font.weight: Font.DemiBold
            elide: Text.ElideNone
        }
    }
}
