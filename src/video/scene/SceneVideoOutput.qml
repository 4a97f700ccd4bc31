import QtQuick
import QtMultimedia

// The picture of the advertisement drawn in the scene: black from the first frame on, the picture
// as large as fits at its own proportions, centred. While the video changes to a new source at the
// loop boundary, the last frame of the old one is held over it until the new one shows.
Item {
    id: scenePicture
    property bool surfaceReady: false
    property bool holding: false
    readonly property alias output: output
    readonly property alias heldFrame: heldFrame

    Rectangle {
        objectName: "videoSurround"
        anchors.fill: scenePicture
        color: "#FF000000"
        visible: scenePicture.surfaceReady
    }

    VideoOutput {
        id: output
        objectName: "videoOutput"
        anchors.fill: scenePicture
        fillMode: VideoOutput.PreserveAspectFit
    }

    VideoOutput {
        id: heldFrame
        objectName: "heldVideoFrame"
        anchors.fill: scenePicture
        fillMode: VideoOutput.PreserveAspectFit
        visible: scenePicture.holding
    }
}
