import QtQuick
import QueueDisplay

// The right panel: the branch name above the advertisement video.
Rectangle {
    id: panel
    required property AppContext app
    property real windowWidth
    property real windowHeight
    property real topInset
    color: "#FF252525"

    ModelSubscription {
        id: subscription
        objectName: "rightSubscription"
        slot: panel.app.slot
    }
}
