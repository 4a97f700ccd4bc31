import QtQuick
import QueueDisplay

// The left panel: the called tokens with their rooms. While the settings load it shows only the
// circle animation; otherwise the header (whose tap reloads settings and queue) above the list.
// Each part is made only while it shows; the view model hands it what it draws once, at the start
// (Loader.setSource with the part's properties: the view model and the screen state never change).
Item {
    id: panel
    required property AppContext app
    required property HospitalScreenState screenState
    required property StatusLineModel statusLine
    property StaleMarkModel staleMark
    property real windowWidth
    property real windowHeight
    property real topInset

    TokenListPanelModel {
        id: view
        objectName: "tokenListModel"
        slot: panel.app.slot
        screenState: panel.screenState
        windowWidth: panel.windowWidth
        windowHeight: panel.windowHeight
        topInset: panel.topInset
        devicePixelRatio: Screen.devicePixelRatio
    }

    Loader {
        id: spinnerLoader
        objectName: "tokenLoadingLoader"
        anchors.centerIn: parent
        active: view.loading
        Component.onCompleted: setSource("CircleSpinner.qml", {
            objectName: "tokenListSpinner",
            color: view.spinnerColor,
            size: view.spinnerSize,
            cycleMs: view.spinnerCycleMs
        })
    }

    Loader {
        objectName: "tokenListLoader"
        anchors.fill: parent
        active: !view.loading
        Component.onCompleted: setSource("TokenList.qml", {
            panelModel: view,
            screenState: panel.screenState,
            staleMark: panel.staleMark
        })
    }

    // Under the animation: what is wrong, once the loads have failed for a while.
    Text {
        objectName: "statusLine"
        anchors.top: spinnerLoader.bottom
        anchors.topMargin: panel.statusLine.margin
        anchors.horizontalCenter: parent.horizontalCenter
        width: panel.width - 2 * panel.statusLine.margin
        visible: panel.statusLine.underSpinner
        text: panel.statusLine.text
        textFormat: Text.PlainText
        color: panel.statusLine.colorOnLight
        font.pixelSize: panel.statusLine.pixelSize
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    }
}
