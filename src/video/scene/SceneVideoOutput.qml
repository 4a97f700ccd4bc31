import QtQuick
import QtMultimedia
import QueueDisplay

// The picture of the advertisement drawn in the scene: black from the first frame on, the picture
// as large as fits at its own proportions, centred. The player has two lanes, each with a
// VideoOutput here; the front one shows. Nothing shows before the first frame or after playback
// broke off (the panel background then), so a stopped player leaves no stale frame behind.
Item {
    id: scenePicture
    property SceneAdvertPlayer player: null
    readonly property bool showing: scenePicture.player !== null && scenePicture.player.surfaceReady
    readonly property alias first: first
    readonly property alias second: second

    Rectangle {
        objectName: "videoSurround"
        anchors.fill: scenePicture
        color: "#FF000000"
        visible: scenePicture.showing
    }

    VideoOutput {
        id: first
        objectName: "videoOutput"
        anchors.fill: scenePicture
        fillMode: VideoOutput.PreserveAspectFit
        visible: scenePicture.showing && scenePicture.player.frontLane === 0
    }

    VideoOutput {
        id: second
        objectName: "secondVideoOutput"
        anchors.fill: scenePicture
        fillMode: VideoOutput.PreserveAspectFit
        visible: scenePicture.showing && scenePicture.player.frontLane === 1
    }
}
