import QtQuick
import QtMultimedia

// The picture of the advertisement drawn in the scene: black from the first frame on, the picture
// as large as fits at its own proportions, centred.
Item {
    property bool surfaceReady: false
    readonly property alias output: output

    Rectangle {
        objectName: "videoSurround"
        anchors.fill: parent
        color: "#FF000000"
        visible: surfaceReady
    }

    VideoOutput {
        id: output
        objectName: "videoOutput"
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectFit
    }
}
