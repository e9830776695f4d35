pragma Singleton
import QtQuick

// The text styles of every screen, one table: pixel size and weight per style name.
QtObject {
    readonly property var table: ({
        "largeTitle":  { size: 28, weight: Font.Normal },
        "title":       { size: 24, weight: Font.Normal },
        "title2":      { size: 19, weight: Font.Normal },
        "title3":      { size: 16, weight: Font.Normal },
        "headline":    { size: 14, weight: Font.DemiBold },
        "body":        { size: 14, weight: Font.Normal },
        "callout":     { size: 13, weight: Font.Normal },
        "subheadline": { size: 12, weight: Font.Normal },
        "footnote":    { size: 11, weight: Font.Normal },
        "caption":     { size: 11, weight: Font.Normal },
        "caption2":    { size: 10, weight: Font.Normal }
    })

    function size(style) { return (table[style] || table.body).size }
    function weight(style) { return (table[style] || table.body).weight }
}
