import QtQuick
import QtQuick.Window
import QueueDisplay

// The root of the interface: one window whose only page is the queue screen.
Window {
    id: root
    required property AppContext app

    width: 1280
    height: 720
    visible: true
    title: ""
    visibility: root.app.fullScreen ? Window.FullScreen : Window.AutomaticVisibility

    HospitalScreen {
        anchors.fill: parent
        app: root.app
        windowWidth: root.width
        windowHeight: root.height
        topInset: 0
    }
}
