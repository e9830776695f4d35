import QtQuick
import SarnVPN.Style

// Every text of the app: plain text only (never read as markup), in one of the text styles.
Text {
    property string textStyle: "body"
    property bool secondary: false

    textFormat: Text.PlainText
    color: secondary ? Theme.secondary : Theme.ink
    font.pixelSize: TextStyles.size(textStyle)
    font.weight: TextStyles.weight(textStyle)
    elide: Text.ElideRight
}
