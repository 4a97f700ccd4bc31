import QtQuick
import QueueDisplay

// The advertisement video panel: the clinic's video in an endless loop over the whole area, no
// margin. Until the player's picture surface exists the area is empty and the panel background
// shows through; from then on it is black, with the picture centred at the video's proportions.
// With a kept copy, its still (the first picture) is drawn the same way from the window's first
// frame until the player's own frames have covered it.
// On X11 the picture is drawn by the player into a native window of its own over the picture's
// rectangle in this area, and only the black around it is drawn here; elsewhere a VideoOutput in
// the scene shows it (made only then).
Item {
    id: videoPanel
    required property AppContext app

    // Declared first so that it is taken down (and releases the player) before the picture element.
    WinPlayVideoState {
        id: video
        objectName: "videoState"
        anchors.fill: videoPanel
        app: videoPanel.app
    }

    // The black around the picture while a native window draws it: that window covers the
    // picture's rectangle only, and these bands are drawn here once instead of at every frame.
    Rectangle {
        objectName: "videoSurround"
        anchors.fill: videoPanel
        color: "#FF000000"
        visible: video.outputMode === "window" && video.surfaceReady
    }

    // Below the player's picture: its frames cover it the moment they are drawn. Loaded at once, so
    // it is in the frame that shows the panel first, and let go once the player has taken over.
    Rectangle {
        objectName: "videoStill"
        anchors.fill: videoPanel
        color: "#FF000000"
        visible: video.still.toString() !== ""

        // Loaded once the area has its size, before the first frame: the picture read early in
        // the start, scaled in the drawing.
        Image {
            anchors.fill: parent
            fillMode: Image.PreserveAspectFit
            asynchronous: false
            cache: false
            smooth: true
            source: width > 0 && height > 0 ? video.stillSource : ""
        }
    }

    Loader {
        id: sceneOutput
        objectName: "sceneVideoLoader"
        anchors.fill: videoPanel
        active: video.outputMode === "scene"
        source: "qrc:/qt/qml/QueueDisplay/video/scene/SceneVideoOutput.qml"
        onLoaded: {
            sceneOutput.item.player = Qt.binding(() => video.player as SceneAdvertPlayer);
            video.videoOutput = sceneOutput.item;
        }
    }
}
