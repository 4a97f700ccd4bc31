#pragma once

#include "video/cache/validators.h"

#include <QSize>
#include <QString>
#include <QStringList>
#include <optional>

// The copy of the kept copy made for the screen, as it was when it was checked to play.
struct PreparedRecord
{
    QString fileName; // CacheIndex::preparedName() of the copy and the screen
    qint64 length = -1;
    qint64 modifiedMs = -1;
};

// The copy on offer, as its record names it.
struct KeptCopy
{
    QString fileName; // advert-<n>.mp4
    Validators validators;
    qint64 fetchedMs = 0;   // when it was downloaded: UTC milliseconds since the epoch
    qint64 modifiedMs = -1; // the file's modification time once in place (the same clock)
    // The checked copy made for the screen, named in the record so that the next start can play it
    // at once; present only while that file is on disk as it was checked.
    std::optional<PreparedRecord> prepared = std::nullopt;
};

// The cache folder's record and files. The record (advert.json) names the kept copy and the
// validators the server sent for it, with the address it came from. Copies carry a version number in
// their name (advert-<n>.mp4), so a new copy never has to replace a file the player may still hold
// open; a download in progress is advert-<n>.mp4.part, and the still of a copy advert-<n>.jpg. Every file
// made here starts with "advert"; other files in the folder are left alone.
class CacheIndex
{
public:
    // address: the video's address as the record stores it.
    CacheIndex(QString folder, QString address);

    const QString &folder() const { return m_folder; }
    QString pathOf(const QString &fileName) const;
    QString recordPath() const;
    static QString copyName(int number);
    static QString partName(int number);
    // The still of a copy (its first picture, advert-<n>.jpg): it goes with the copy.
    static QString stillName(const QString &copyName);
    // A copy of the kept copy copyName made for the screen: advert-<n>.prepared-<w>x<h>-<fps>.mkv. It
    // goes with copyName: kept by removeLeftovers(copyName), superseded with it.
    static QString preparedName(const QString &copyName, QSize size, int fps);
    // The prepared copies of copyName in the folder (whole files only).
    QStringList preparedOf(const QString &copyName) const;

    // The kept copy the record names, when it is whole and unchanged since it was kept; a record that
    // names no such copy is removed, with a log line that says why. Remembers the copy's number. The
    // prepared copy it names is left out unless it is one of this copy's and unchanged on disk.
    std::optional<KeptCopy> load();
    // The name of the copy that the record in folder names, read without any check or change (for a
    // look ahead of load(), from any thread); empty when it names none.
    static QString recordedCopyName(const QString &folder);
    // Writes the record of copy in one step (a reader sees the old one or the new one).
    bool save(const KeptCopy &copy, QString *error);
    // Removes the record (the files stay).
    void forget();
    // Whether the copy is still on disk as it was kept: its length and modification time. Else
    // damage says what differs.
    bool intact(const KeptCopy &copy, QString *damage = nullptr) const;
    bool intact(const PreparedRecord &prepared, QString *damage = nullptr) const;
    // The modification time of a file of the folder, in UTC milliseconds; -1 when there is none.
    qint64 modifiedMs(const QString &fileName) const;

    // A number no file of the folder uses yet.
    int takeNumber() { return m_nextNumber++; }
    bool makeFolder() const;
    // Whether a file can be made in the folder now.
    bool writable() const;
    // Bytes free on the folder's disk; -1 when unknown.
    qint64 bytesAvailable() const;

    // What an earlier run left of its own (partial downloads, superseded copies with their stills and
    // prepared copies, temporary files of the record), all but the copy named by keep, its still and
    // its prepared copies.
    void removeLeftovers(const QString &keep);
    // A copy no longer on offer: removed as soon as the player has let go of it, and tried again at
    // each removeSuperseded() while the system refuses; its still is removed at once, its prepared
    // copies go with it. What became of the copy at once:
    enum class Removal { Removed, InUse, Refused };
    Removal supersede(const QString &fileName, QString *why = nullptr);
    void removeSuperseded();
    // The file the player has open now (empty: none).
    void setInUse(const QString &path);

private:
    QString m_folder;
    QString m_address;
    int m_nextNumber = 1;
    QStringList m_superseded;
    QString m_inUse;
};
