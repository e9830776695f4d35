import QtQuick
import SarnVPN.Style

// An eSIM's status pill: its phase in a word, green while active, the brand's colour before it is
// installed, grey once it is over.
ESimStatusPill {
    property var status: ({})  // {text, tint}
    text: status.text || ""
    tint: status.tint === "green" ? Theme.green : status.tint === "secondary" ? Theme.secondary : Theme.brandOnCard
}
