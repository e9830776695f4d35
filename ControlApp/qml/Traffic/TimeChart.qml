import QtQuick
import SarnVPN.Style
import SarnVPN.Traffic

// A time chart with its axis labels: the plot is painted, the labels are texts.
Item {
    id: chart
    property alias timeline: plot.timeline
    property alias kind: plot.kind
    width: parent ? parent.width : 0

    TimeChartItem {
        id: plot
        objectName: "chart." + kind
        anchors.fill: parent
        gridColor: Theme.secondary
    }
    Repeater {
        model: plot.xTicks
        delegate: StyledText {
            required property var modelData
            x: Math.max(0, Math.min(plot.plotRight - width, modelData.x - width / 2))
            y: chart.height - 18 + 3
            text: modelData.text
            textStyle: "caption"
            secondary: true
        }
    }
    Repeater {
        model: plot.kind === "throughput" ? plot.yTicks : []
        delegate: StyledText {
            required property var modelData
            x: plot.plotRight + 6
            width: 72 - 6
            y: modelData.y - height / 2
            text: modelData.text
            textStyle: "caption"
            secondary: true
        }
    }
}
