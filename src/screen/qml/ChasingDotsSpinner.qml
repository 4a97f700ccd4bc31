import QtQuick

// A loading animation of the chasing-dots kind: two dots on opposite sides of a turning square,
// growing and shrinking in turn, one turn per cycle.
Item {
    id: spinner
    property color color: "#FF000000"
    property real size: 50
    property int cycleMs: 2000
    property bool running: visible
    // -1 -> 1 over one cycle, eased; the first dot's scale is its size, the second's the rest.
    property real swing: -1

    width: size
    height: size

    RotationAnimator on rotation {
        from: 0
        to: 360
        duration: spinner.cycleMs
        loops: Animation.Infinite
        running: spinner.running
    }

    NumberAnimation on swing {
        from: -1
        to: 1
        duration: spinner.cycleMs
        easing.type: Easing.InOutQuad
        loops: Animation.Infinite
        running: spinner.running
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
