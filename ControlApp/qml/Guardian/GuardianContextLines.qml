import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// Who stands behind a destination: why it was flagged, who runs it and its reverse name, stacked,
// read as one accessibility element. Takes no space when there is nothing to say. `lines` is the
// map guardianContextLinesMap makes (qt/guardian/guardian_context_lines_map.hpp).
ColumnLayout {
    id: root
    property var lines: ({})
    property string reasonStyle: "subheadline"
    property int reasonWeight: Font.DemiBold
    readonly property bool empty: !lines || lines.empty === undefined || lines.empty
    // All shown lines, one per line: the one accessibility text of the view.
    readonly property string accessibleText: empty ? "" : lines.accessible

    objectName: "contextLines"
    visible: !empty
    spacing: 2
    Accessible.role: Accessible.StaticText
    Accessible.name: root.accessibleText

    StyledText {
        objectName: "contextReason"
        Layout.fillWidth: true
        visible: !root.empty && root.lines.showsReason
        text: root.empty ? "" : root.lines.reason
        textStyle: root.reasonStyle
        font.weight: root.reasonWeight
        color: Theme.ink
        wrapMode: Text.Wrap
        maximumLineCount: !root.empty && root.lines.reasonMaxLines > 0 ? root.lines.reasonMaxLines : 1000
        Accessible.ignored: true
    }
    StyledText {
        objectName: "contextWho"
        Layout.fillWidth: true
        visible: !root.empty && root.lines.showsWho
        text: root.empty ? "" : root.lines.who
        textStyle: "footnote"
        color: Theme.inkMuted
        wrapMode: Text.Wrap
        maximumLineCount: root.empty ? 1 : root.lines.whoMaxLines
        Accessible.ignored: true
    }
    StyledText {
        objectName: "contextRdns"
        Layout.fillWidth: true
        visible: !root.empty && root.lines.showsRdns
        text: root.empty ? "" : root.lines.rdns
        textStyle: "caption"
        color: Theme.inkMuted
        opacity: 0.9
        elide: Text.ElideMiddle
        Accessible.ignored: true
    }
}
