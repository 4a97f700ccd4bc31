pragma ComponentBehavior: Bound

import QtQuick
import QueueDisplay

// The token list panel outside its loading state: the header (whose tap reloads settings and
// queue) above the list of rows. Made by the panel only while no settings load is under way.
Column {
    id: tokenList
    property TokenListPanelModel panelModel
    property HospitalScreenState screenState
    property StaleMarkModel staleMark
    readonly property bool staleShown: !!staleMark && staleMark.shown

    Rectangle {
        id: header
        objectName: "tokenHeader"
        width: tokenList.width
        height: tokenList.panelModel.headerHeight
        color: tokenList.staleShown ? tokenList.staleMark.background : tokenList.panelModel.headerColor

        TokenColumns {
            anchors.fill: parent
            visible: !tokenList.staleShown
            panelModel: tokenList.panelModel
            tokenText: tokenList.panelModel.tokenHeading
            roomText: tokenList.panelModel.roomHeading
            textColor: tokenList.panelModel.headerTextColor
            tokenBoxName: "tokenHeadingBox"
            tokenTextName: "tokenHeading"
            roomBoxName: "roomHeadingBox"
            roomTextName: "roomHeading"
        }

        // A list that may be out of date says so here, in place of the column headings: the rows
        // and their tokens stay in view.
        Column {
            objectName: "staleMark"
            visible: tokenList.staleShown
            anchors.centerIn: parent
            width: parent.width - 0.1 * parent.height

            component MarkText: Text {
                width: parent.width
                height: header.height * 0.44
                textFormat: Text.PlainText
                color: tokenList.staleMark ? tokenList.staleMark.textColor : "black"
                font.bold: true
                font.pixelSize: header.height * 0.32
                fontSizeMode: Text.Fit
                minimumPixelSize: 8
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            MarkText {
                objectName: "staleMarkEnglish"
                text: tokenList.staleMark ? tokenList.staleMark.englishText : ""
            }
            MarkText {
                objectName: "staleMarkArabic"
                text: tokenList.staleMark ? tokenList.staleMark.arabicText : ""
            }
        }

        TapHandler {
            objectName: "refreshTap"
            onTapped: tokenList.screenState.onRefreshTapped()
        }
    }

    ListView {
        id: list
        objectName: "tokenList"
        // The list's identity for the life of the screen.
        property string identityKey: tokenList.panelModel.listKey
        width: tokenList.width
        height: tokenList.height - header.height
        clip: true
        // Rows are made only for the positions in view.
        cacheBuffer: 0
        boundsBehavior: Flickable.StopAtBounds
        model: tokenList.panelModel.rows

        // The thin gaps between the rows, on whole device pixels above the rows (delegates stand at
        // z 1); they move with the list's content.
        Item {
            objectName: "rowSeparators"
            z: 3
            width: list.width

            Repeater {
                model: tokenList.panelModel.separatorOffsets
                delegate: Rectangle {
                    required property real modelData
                    objectName: "rowSeparator"
                    y: modelData
                    width: list.width
                    height: tokenList.panelModel.separatorThickness
                    color: tokenList.panelModel.separatorColor
                }
            }
        }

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
            height: rowHeight + 2 * tokenList.panelModel.rowMargin

            Rectangle {
                objectName: "tokenRowBox"
                x: tokenList.panelModel.rowMargin
                y: tokenList.panelModel.rowMargin
                width: row.width - 2 * tokenList.panelModel.rowMargin
                height: row.rowHeight
                color: row.background
                clip: true

                TokenColumns {
                    anchors.fill: parent
                    panelModel: tokenList.panelModel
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
