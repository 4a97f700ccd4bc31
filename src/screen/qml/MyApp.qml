import QtQuick
import QtQuick.Window
import QueueDisplay

// The root of the interface: one window whose only page is the queue screen. The shell shows it,
// on the configured screen and full screen when the configuration asks for it.
Window {
    id: root
    required property AppContext app

    width: 1280
    height: 720
    title: ""

    HospitalScreen {
        anchors.fill: parent
        app: root.app
        windowWidth: root.width
        windowHeight: root.height
        topInset: 0
    }
}
