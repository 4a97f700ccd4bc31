import QtQuick
import QueueDisplay

// The right panel: the branch name (or the chasing-dots animation while the settings load) above
// the advertisement video; the rest is background.
Rectangle {
    id: panel
    required property AppContext app
    required property StatusLineModel statusLine
    property real windowHeight
    color: view.background

    BranchHeaderModel {
        id: view
        objectName: "branchHeaderModel"
        slot: panel.app.slot
        windowHeight: panel.windowHeight
    }

    Column {
        anchors.fill: parent

        Item {
            id: header
            objectName: "branchHeader"
            width: panel.width
            height: view.headerHeight
            clip: true

            Item {
                id: headerLine
                anchors.fill: parent
                anchors.margins: view.headerMargin

                // Made only while it shows; the view model gives its colour, size and cycle.
                Loader {
                    objectName: "branchSpinnerLoader"
                    anchors.centerIn: parent
                    active: view.loading
                    Component.onCompleted: setSource("ChasingDotsSpinner.qml", {
                        objectName: "branchSpinner",
                        color: view.spinnerColor,
                        size: view.spinnerSize,
                        cycleMs: view.spinnerCycleMs
                    })
                }

                // One line within the header's margins: centred, cut with an ellipsis at its end
                // when it is wider than that.
                Text {
                    objectName: "branchName"
                    anchors.fill: parent
                    visible: !view.loading && view.nameShown
                    text: view.branchName
                    textFormat: Text.PlainText
                    font: view.nameFont
                    color: view.nameColor
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
        }

        WinPlayVideo {
            objectName: "videoArea"
            width: panel.width
            height: view.videoHeight
            app: panel.app
        }

        // Below the video, while the token list is not loading: what is wrong with the queue load.
        Text {
            objectName: "statusLineBelowVideo"
            x: panel.statusLine.margin
            topPadding: panel.statusLine.margin
            width: panel.width - 2 * panel.statusLine.margin
            visible: panel.statusLine.belowVideo
            text: panel.statusLine.text
            textFormat: Text.PlainText
            color: panel.statusLine.colorOnDark
            font.pixelSize: panel.statusLine.pixelSize
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        }
    }
}
