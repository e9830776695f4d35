import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import SarnVPN.Style

// One plan: data and days, the phone-number line when it has one, the unit prices, the price, and
// a mark (chevron, or a check when it is the chosen plan). The whole row is one button.
T.AbstractButton {
    id: row
    property var plan: ({})
    property bool featured: false
    property var selected: undefined  // undefined: a chevron; true / false: a check or a circle
    property bool marked: true  // false: no mark at all
    implicitHeight: layout.implicitHeight + 8
    Accessible.role: Accessible.Button
    Accessible.name: (plan.dataText || "") + ", " + (plan.daysText || "") + ", " + (plan.price || "")
    Accessible.selected: selected === true

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            Row {
                spacing: 6
                StyledText { text: row.plan.dataText || ""; textStyle: row.featured ? "title3" : "headline"; font.weight: row.featured ? Font.Bold : Font.DemiBold; elide: Text.ElideNone }
                StyledText { text: "·"; secondary: true; textStyle: row.featured ? "title3" : "body"; elide: Text.ElideNone }
                StyledText { text: row.plan.daysText || ""; secondary: true; textStyle: row.featured ? "title3" : "body"; elide: Text.ElideNone }
            }
            Row {
                visible: (row.plan.calls || "") !== ""
                spacing: 4
                Symbol { name: "phone.fill"; size: 10; color: Theme.secondary; anchors.verticalCenter: parent.verticalCenter }
                StyledText { text: row.plan.calls || ""; textStyle: "footnote"; secondary: true }
            }
            StyledText {
                Layout.fillWidth: true
                text: row.plan.unit || ""
                textStyle: "caption"
                secondary: true
            }
        }
        StyledText {
            objectName: "planPrice"
            Layout.leftMargin: 8
            text: row.plan.price || ""
            textStyle: row.featured ? "title3" : "headline"
            font.weight: Font.Bold
            elide: Text.ElideNone
        }
        Symbol {
            objectName: "planMark"
            visible: row.marked
            name: row.selected === undefined ? "chevron.forward" : row.selected ? "checkmark.circle.fill" : "circle"
            size: row.selected === undefined ? 11 : 18
            color: row.selected === true ? Theme.brandOnCard
                 : Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, row.selected === undefined ? 0.6 : 0.5)
        }
    }
}
