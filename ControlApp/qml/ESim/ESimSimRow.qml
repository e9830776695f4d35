import QtQuick
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.ESim

// One eSIM of "My eSIMs": flag, name and status pill, the plan line, then what is left (a bar for a
// limited allowance) with the days of validity. Read as one element by assistive technology.
Item {
    id: row
    property var sim: ({})  // {title, flag, line, status: {text, tint}, usage: {bar, fraction, amount, validity} or null}
    readonly property var usage: sim.usage || null
    readonly property string spoken: [sim.title || "", (sim.status || {}).text || "", sim.line || "",
                                      usage ? usage.amount : "", usage ? usage.validity : ""].filter(function(t) { return t !== "" }).join(", ")
    implicitHeight: layout.implicitHeight + 8
    implicitWidth: 300
    Accessible.ignored: true

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 12
        ESimFlag {
            Layout.alignment: Qt.AlignTop
            flag: row.sim.flag || ""
            size: 36
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                StyledText {
                    objectName: "simRowTitle"
                    Layout.fillWidth: true
                    text: row.sim.title || ""
                    font.weight: Font.DemiBold
                }
                ESimSimStatus {
                    objectName: "simRowStatus"
                    status: row.sim.status || ({})
                }
            }
            StyledText {
                Layout.fillWidth: true
                visible: text !== ""
                text: row.sim.line || ""
                textStyle: "footnote"
                secondary: true
            }
            ESimUsageBar {
                objectName: "simRowBar"
                Layout.fillWidth: true
                visible: row.usage !== null && row.usage.bar
                fractionLeft: row.usage ? row.usage.fraction : 1
                tint: Theme.brandOnCard
            }
            RowLayout {
                objectName: "simRowUsage"
                Layout.fillWidth: true
                visible: row.usage !== null
                StyledText {
                    objectName: "simRowAmount"
                    Layout.fillWidth: true
                    text: row.usage ? row.usage.amount : ""
                    textStyle: "caption"
                    secondary: true
                }
                StyledText {
                    objectName: "simRowValidity"
                    text: row.usage ? row.usage.validity : ""
                    textStyle: "caption"
                    secondary: true
                    elide: Text.ElideNone
                }
            }
        }
    }
}
