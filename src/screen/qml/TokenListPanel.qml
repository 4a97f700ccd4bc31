import QtQuick
import QueueDisplay

// The left panel: the called tokens with their rooms.
Rectangle {
    id: panel
    required property AppContext app
    required property HospitalScreenState screenState
    property real windowWidth
    property real windowHeight
    property real topInset
    color: "#FFFFFFFF"

    ModelSubscription {
        id: subscription
        objectName: "leftSubscription"
        slot: panel.app.slot
    }
}
