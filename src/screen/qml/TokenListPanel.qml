import QtQuick
import QueueDisplay

// The left panel: the called tokens with their rooms. While the settings load it shows only the
// circle animation; otherwise the header (whose tap reloads settings and queue) above the list.
Item {
    id: panel
    required property AppContext app
    required property HospitalScreenState screenState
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
    }

    Loader {
        objectName: "tokenLoadingLoader"
        anchors.centerIn: parent
        active: view.loading
        sourceComponent: CircleSpinner {
            objectName: "tokenListSpinner"
            color: view.spinnerColor
            size: view.spinnerSize
            cycleMs: view.spinnerCycleMs
        }
    }

    Loader {
        objectName: "tokenListLoader"
        anchors.fill: parent
        active: !view.loading
        sourceComponent: Column {
            Rectangle {
                id: header
                objectName: "tokenHeader"
                width: panel.width
                height: view.headerHeight
                color: view.headerColor

                TokenColumns {
                    anchors.fill: parent
                    panelModel: view
                    tokenText: view.tokenHeading
                    roomText: view.roomHeading
                    textColor: view.headerTextColor
                    tokenBoxName: "tokenHeadingBox"
                    tokenTextName: "tokenHeading"
                    roomBoxName: "roomHeadingBox"
                    roomTextName: "roomHeading"
                }

                TapHandler {
                    objectName: "refreshTap"
                    onTapped: panel.screenState.onRefreshTapped()
                }
            }

            ListView {
                id: list
                objectName: "tokenList"
                // The list's identity for the life of the screen.
                property string identityKey: view.listKey
                width: panel.width
                height: panel.height - header.height
                clip: true
                // Rows are made only for the positions in view.
                cacheBuffer: 0
                boundsBehavior: Flickable.StopAtBounds
                model: view.rows

                delegate: Item {
                    id: row
                    objectName: "tokenRow"
                    required property int index
                    required property string tokenText
                    required property string roomText
                    required property bool highlighted
                    required property real rowHeight
                    required property color background
                    required property color textColor

                    width: ListView.view.width
                    height: rowHeight + 2 * view.rowMargin

                    Rectangle {
                        objectName: "tokenRowBox"
                        x: view.rowMargin
                        y: view.rowMargin
                        width: row.width - 2 * view.rowMargin
                        height: row.rowHeight
                        color: row.background
                        clip: true

                        TokenColumns {
                            anchors.fill: parent
                            panelModel: view
                            tokenText: row.tokenText
                            roomText: row.roomText
                            textColor: row.textColor
                            tokenTextName: "rowToken"
                            roomTextName: "rowRoom"
                        }
                    }
                }
            }
        }
    }
}
