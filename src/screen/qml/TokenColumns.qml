pragma ComponentBehavior: Bound

import QtQuick
import QueueDisplay

// The token list's two columns on one line, as the header and every row lay them out: the token
// box (only while the token column is shown), then the room box; each text on one line at the
// left of its box, centred in height, cut with an ellipsis.
Row {
    id: columns
    required property TokenListPanelModel panelModel
    required property string tokenText
    required property string roomText
    required property color textColor
    property string tokenBoxName
    property string tokenTextName
    property string roomBoxName
    property string roomTextName

    component CellText: Text {
        height: parent.height
        visible: columns.panelModel.textShown
        textFormat: Text.PlainText
        font: columns.panelModel.textFont
        color: columns.textColor
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
    }

    Item {
        objectName: columns.tokenBoxName
        visible: columns.panelModel.showTokenColumn
        width: columns.panelModel.tokenBoxWidth
        height: columns.height

        CellText {
            objectName: columns.tokenTextName
            width: columns.panelModel.tokenTextWidth
            text: columns.tokenText
        }
    }

    Item {
        objectName: columns.roomBoxName
        width: columns.panelModel.roomBoxWidth
        height: columns.height

        CellText {
            objectName: columns.roomTextName
            width: columns.panelModel.roomTextWidth
            text: columns.roomText
        }
    }
}
