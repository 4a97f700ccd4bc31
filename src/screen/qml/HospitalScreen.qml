import QtQuick
import QueueDisplay

// The queue screen: the token list on the left (0.35 of the window's width) and the branch header
// above the advertisement video on the right, inside the window's display insets.
Item {
    id: screen
    required property AppContext app
    // Window measures W, H and T; every proportion of the panels is a fraction of these.
    property real windowWidth: width
    property real windowHeight: height
    property real topInset: 0
    property real leftInset: 0
    property real rightInset: 0
    property real bottomInset: 0

    HospitalScreenState {
        id: screenState
        app: screen.app
    }

    // What is wrong, in words, once the loads have failed for a while (under the token list's
    // animation, or below the video).
    StatusLineModel {
        id: statusLine
        objectName: "statusLineModel"
        app: screen.app
    }

    // The mark of a list that may be out of date, in the token list's header.
    StaleMarkModel {
        id: staleMark
        objectName: "staleMarkModel"
        app: screen.app
    }

    Rectangle {
        anchors.fill: parent
        color: "#FFEEEEEE"
    }

    Row {
        id: panels
        objectName: "panels"
        x: screen.leftInset
        y: screen.topInset
        width: screen.width - screen.leftInset - screen.rightInset
        height: screen.height - screen.topInset - screen.bottomInset

        TokenListPanel {
            id: leftPanel
            objectName: "leftPanel"
            width: 0.35 * screen.windowWidth
            height: panels.height
            app: screen.app
            screenState: screenState
            statusLine: statusLine
            staleMark: staleMark
            windowWidth: screen.windowWidth
            windowHeight: screen.windowHeight
            topInset: screen.topInset
        }

        BranchPanel {
            objectName: "rightPanel"
            width: panels.width - leftPanel.width
            height: panels.height
            app: screen.app
            statusLine: statusLine
            windowHeight: screen.windowHeight
        }
    }
}
