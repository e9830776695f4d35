import QtQuick
import SarnVPN.Style

// A small arc that turns while `busy`; still and unseen otherwise (its place stays).
Canvas {
    id: spinner
    property bool busy: false
    implicitWidth: 16
    implicitHeight: 16
    opacity: busy ? 1 : 0
    readonly property color ink: Theme.inkMuted
    onInkChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.strokeStyle = ink
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, width / 2 - 2, 0, Math.PI * 1.5)
        ctx.stroke()
    }
    RotationAnimator on rotation {
        running: spinner.busy
        from: 0
        to: 360
        duration: 900
        loops: Animation.Infinite
    }
}
