import QtQuick
import QueueDisplay

// The advertisement video panel: the clinic's video in an endless loop.
Item {
    id: videoPanel
    required property AppContext app
}
