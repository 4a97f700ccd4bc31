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

    Column {
        anchors.fill: parent

        Item {
            id: header
            objectName: "branchHeader"
            width: panel.width
            height: 0.13 * panel.windowHeight
        }

        WinPlayVideo {
            objectName: "videoArea"
            width: panel.width
            height: 0.7 * panel.windowHeight
            app: panel.app
        }
    }
}
