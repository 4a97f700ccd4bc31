import QtQuick

// A loading animation of the chasing-dots kind: two dots on opposite sides of a turning square,
// growing and shrinking in turn, one turn per cycle.
Item {
    id: spinner
    property color color: "#FF000000"
    property real size: 50
    property int cycleMs: 2000
    property bool running: visible
    // 0 -> 1 over one cycle; the square turns with it, and swing goes -1 -> 1 eased in and out.
    // The first dot's scale is |swing|, the second's the rest.
    property real phase: 0
    readonly property real swing: -1 + 2 * (phase < 0.5 ? 2 * phase * phase : 1 - 2 * (1 - phase) * (1 - phase))

    width: size
    height: size

    rotation: 360 * phase

    // Stepped at 30 Hz rather than animated per frame (see CircleSpinner).
    Timer {
        interval: 33
        repeat: true
        running: spinner.running
        onTriggered: spinner.phase = (spinner.phase + interval / spinner.cycleMs) % 1
    }

    Rectangle {
        objectName: "chasingDot1"
        x: (spinner.size - width) / 2
        y: 0
        width: spinner.size * 0.6
        height: width
        radius: width / 2
        color: spinner.color
        scale: Math.abs(spinner.swing)
    }

    Rectangle {
        objectName: "chasingDot2"
        x: (spinner.size - width) / 2
        y: spinner.size - height
        width: spinner.size * 0.6
        height: width
        radius: width / 2
        color: spinner.color
        scale: 1 - Math.abs(spinner.swing)
    }
}
