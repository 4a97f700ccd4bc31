pragma ComponentBehavior: Bound

import QtQuick

// A loading animation of the circle kind: twelve dots on a ring, each fading in and out in turn,
// one turn of the ring per cycle.
Item {
    id: spinner
    property color color: "#FF000000"
    property real size: 50
    property int cycleMs: 1200
    property bool running: visible
    readonly property int dotCount: 12
    // 0 -> 1 over one cycle; each dot's opacity follows it, shifted by its place on the ring.
    property real phase: 0

    width: size
    height: size

    // Stepped at 30 Hz rather than animated per frame: a screen that waits on its loading state for
    // hours redraws at most 30 times a second, whatever the render loop's own pace.
    Timer {
        interval: 33
        repeat: true
        running: spinner.running
        onTriggered: spinner.phase = (spinner.phase + interval / spinner.cycleMs) % 1
    }

    Repeater {
        model: spinner.dotCount
        delegate: Item {
            id: slice
            required property int index
            width: spinner.size
            height: spinner.size
            rotation: 360 / spinner.dotCount * index

            Rectangle {
                x: (spinner.size - width) / 2
                width: spinner.size * 0.15
                height: width
                radius: width / 2
                color: spinner.color
                // A wave of opacity running round the ring once per cycle.
                opacity: (Math.sin((spinner.phase - slice.index / spinner.dotCount) * 2 * Math.PI) + 1) / 2
            }
        }
    }
}
