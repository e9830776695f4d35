import QtQuick
import SarnVPN.Style

// A QR code tile: the payload's code with sharp modules on white, or the "qrcode" symbol when the
// payload makes none (too long for a code).
Rectangle {
    id: tile
    property string payload
    property real side: 200
    width: side + 24
    height: side + 24
    radius: 16
    color: "white"
    Image {
        id: code
        objectName: "qrImage"
        x: 12
        y: 12
        width: tile.side
        height: tile.side
        smooth: false
        cache: false
        sourceSize: Qt.size(tile.side, tile.side)
        // Beyond what a code can hold, the symbol shows without asking.
        source: tile.payload === "" || tile.payload.length > 4296 ? "" : "image://esimqr/" + encodeURIComponent(tile.payload)
    }
    Symbol {
        objectName: "qrMissing"
        visible: code.status !== Image.Ready || code.implicitWidth === 0
        x: 12
        y: 12
        name: "qrcode"
        size: tile.side
        color: Theme.secondary
    }
}
