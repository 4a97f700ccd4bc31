import QtQuick
import QtMultimedia
import QueueDisplay

// The advertisement video panel: the clinic's video in an endless loop over the whole area, no
// margin. Until the player's picture surface exists the area is empty and the panel background
// shows through; from then on it is black, with the picture centred at the video's proportions.
Item {
    id: videoPanel
    required property AppContext app
    readonly property alias state: video

    // Declared first so that it is taken down (and releases the player) before the picture element.
    WinPlayVideoState {
        id: video
        objectName: "videoState"
        app: videoPanel.app
        videoOutput: output
    }

    Rectangle {
        objectName: "videoSurround"
        anchors.fill: parent
        color: "#FF000000"
        visible: video.surfaceReady
    }

    VideoOutput {
        id: output
        objectName: "videoOutput"
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectFit
    }
}
