pragma Singleton
import QtQuick
import SarnVPN.Style

// The colour of a status role as the palette draws it now.
QtObject {
    function of(role) {
        switch (role) {
        case "orange": return Theme.orange
        case "green": return Theme.green
        case "error": return Theme.error
        }
        return Theme.secondary
    }
}
