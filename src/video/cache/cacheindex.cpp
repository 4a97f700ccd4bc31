/*
 * Keeps one downloaded video and the files derived from it in a folder, with a JSON record that
 * says which copy counts. load() hands out the recorded copy only when address, name, length and
 * modification time all agree, and save() writes what load() will compare. load() and
 * removeLeftovers() also raise m_nextNumber past the numbers they meet, so they have to run before
 * a new number is taken. Old copies wait in m_superseded, and each pass of removeSuperseded()
 * deletes what it can, sparing the path in m_inUse.
 */
#include "video/cache/cacheindex.h"

#include "platform/diaglog.h"
#include "platform/safefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <algorithm>

namespace {

const QString kPrefix = QStringLiteral("advert");
const QString kRecordName = QStringLiteral("advert.json");

// The version number in a name made here (advert-<n>.mp4, advert-<n>.mp4.part), else 0.
int numberIn(const QString &name)
{
    // At most nine digits, so toInt() cannot overflow: 999999999 still fits an int.
    // "advert-12.mp4.part" gives 12.
    static const QRegularExpression pattern(QStringLiteral("^advert-(\\d{1,9})\\.mp4(\\.part)?$"));
    const QRegularExpressionMatch match = pattern.match(name);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

bool isCopyName(const QString &name)
{
    // Numbers start at 1, so 0 stands for "no match" and advert-0.mp4 is refused as well.
    return numberIn(name) > 0 && !name.endsWith(QLatin1String(".part"));
}

// advert-<n>.prepared-<w>x<h>-<fps>.mkv (a whole one) of the copy advert-<n>.mp4, else empty.
QString preparedOwner(const QString &name)
{
    // Has to accept what preparedName() builds: advert-3.prepared-1920x1080-30.mkv belongs to
    // advert-3.mp4. A name with anything after .mkv does not match.
    static const QRegularExpression pattern(
        QStringLiteral("^(advert-\\d{1,9})\\.prepared-\\d{1,5}x\\d{1,5}-\\d{1,3}\\.mkv$"));
    const QRegularExpressionMatch match = pattern.match(name);
    return match.hasMatch() ? match.captured(1) + QStringLiteral(".mp4") : QString();
}

} // namespace

// The folder is made absolute because paths from pathOf() are compared as text with m_inUse, which
// setInUse() makes absolute too.
CacheIndex::CacheIndex(QString folder, QString address)
    : m_folder(QDir(folder).absolutePath()), m_address(std::move(address))
{
}

QString CacheIndex::pathOf(const QString &fileName) const
{
    // QDir::filePath() returns an absolute name unchanged, so a name read from a record must pass
    // isCopyName() or preparedOwner() before the file is used.
    return QDir(m_folder).filePath(fileName);
}

QString CacheIndex::recordPath() const
{
    return pathOf(kRecordName);
}

QString CacheIndex::copyName(int number)
{
    return QStringLiteral("advert-%1.mp4").arg(number);
}

QString CacheIndex::partName(int number)
{
    return copyName(number) + QStringLiteral(".part");
}

QString CacheIndex::stillName(const QString &copyName)
{
    QString name = copyName;
    if (name.endsWith(QLatin1String(".mp4")))
        name.chop(4);
    return name + QStringLiteral(".jpg");
}

QString CacheIndex::preparedName(const QString &copyName, QSize size, int fps)
{
    QString base = copyName;
    if (base.endsWith(QLatin1String(".mp4")))
        base.chop(4);
    // For advert-7.mp4, 1280x720 and 30 this gives advert-7.prepared-1280x720-30.mkv. Change the
    // form only together with the pattern in preparedOwner(), or these files are no longer found
    // or cleared as superseded.
    return QStringLiteral("%1.prepared-%2x%3-%4.mkv").arg(base).arg(size.width()).arg(size.height()).arg(fps);
}

QStringList CacheIndex::preparedOf(const QString &copyName) const
{
    QStringList names;
    const QStringList entries = QDir(m_folder).entryList(QDir::Files | QDir::NoDotAndDotDot);
    // preparedOwner() is empty for unrelated files, so without the isEmpty() test an empty
    // copyName would match them all, and supersede() queues this list for deletion.
    for (const QString &name : entries)
        if (!copyName.isEmpty() && preparedOwner(name) == copyName)
            names << name;
    return names;
}

std::optional<KeptCopy> CacheIndex::load()
{
    const QString path = recordPath();
    if (safefile::removeIfLink(path))
        qCWarning(lcCache).noquote() << "video cache:" << path
                                     << "is a link, not a record of the display's; it is removed";
    if (!QFile::exists(path))
        return std::nullopt;
    const std::optional<QByteArray> bytes = safefile::read(path, 64 * 1024);
    // A record that cannot be read stays in place; one that is read but does not parse is removed
    // further down.
    if (!bytes) {
        qCWarning(lcCache).noquote() << "video cache: cannot read" << path;
        return std::nullopt;
    }
    QFile file(path); // named only, for the lines below
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(lcCache).noquote() << "video cache: the record" << file.fileName()
                                     << QStringLiteral("cannot be read (%1); the video is fetched again")
                                            .arg(parse.error != QJsonParseError::NoError
                                                     ? parse.errorString() + QStringLiteral(" at byte ") +
                                                           QString::number(parse.offset)
                                                     : QStringLiteral("not a JSON object"));
        QFile::remove(file.fileName());
        return std::nullopt;
    }
    const QJsonObject record = document.object();
    KeptCopy copy;
    copy.fileName = record.value(QLatin1String("file")).toString();
    copy.validators.etag = record.value(QLatin1String("etag")).toString().toLatin1();
    copy.validators.lastModified = record.value(QLatin1String("lastModified")).toString().toLatin1();
    // JSON numbers are doubles, exact for whole numbers up to 2^53. A missing length becomes -1
    // and fails the check below, while a missing modification time becomes -1 and means "not
    // known".
    copy.validators.length = qint64(record.value(QLatin1String("length")).toDouble(-1));
    copy.fetchedMs = qint64(record.value(QLatin1String("fetched")).toDouble(0));
    copy.modifiedMs = qint64(record.value(QLatin1String("modified")).toDouble(-1));
    const QString address = record.value(QLatin1String("url")).toString();
    if (address != m_address) {
        // Another server's video (the configuration changed): its validators mean nothing here.
        qCInfo(lcCache).noquote() << "video cache: the kept copy in" << m_folder
                                  << "came from another address; the video is fetched again";
        QFile::remove(file.fileName());
        return std::nullopt;
    }
    // Only a name made here: a damaged record must not point anywhere else, nor a link in its place.
    if (isCopyName(copy.fileName))
        safefile::removeIfLink(pathOf(copy.fileName));
    // Looked up after the link is removed: isFile() and size() follow links and would describe the
    // target.
    const QFileInfo info(pathOf(copy.fileName));
    if (!isCopyName(copy.fileName) || copy.validators.length < 0 ||
        !validators::headerSafe(copy.validators.etag) ||
        !validators::headerSafe(copy.validators.lastModified) || !info.isFile() ||
        info.size() != copy.validators.length) {
        qCWarning(lcCache).noquote() << "video cache: the kept copy in" << m_folder
                                     << "is missing or incomplete; it is fetched again";
        // Only the record goes here. A video file still in the folder is left for
        // removeLeftovers().
        QFile::remove(file.fileName());
        return std::nullopt;
    }
    if (copy.modifiedMs >= 0 && modifiedMs(copy.fileName) != copy.modifiedMs) {
        // Written to since it was kept: whatever it holds now is not what the server sent.
        qCWarning(lcCache).noquote()
            << "video cache: the kept copy" << info.filePath()
            << "was changed on disk after it was kept; it is removed and fetched again";
        QFile::remove(file.fileName());
        return std::nullopt;
    }
    // With advert-7.mp4 kept, the next number is at least 8; max() keeps a higher one already
    // reached.
    m_nextNumber = std::max(m_nextNumber, numberIn(copy.fileName) + 1);
    const QJsonObject prepared = record.value(QLatin1String("prepared")).toObject();
    if (!prepared.isEmpty()) {
        // Missing fields become -1. The modification time must be tested for that here, because
        // intact() skips the time comparison when it is negative.
        const PreparedRecord made{prepared.value(QLatin1String("file")).toString(),
                                  qint64(prepared.value(QLatin1String("length")).toDouble(-1)),
                                  qint64(prepared.value(QLatin1String("modified")).toDouble(-1))};
        // Only one of this copy's, as it was checked; otherwise it is checked again before it plays.
        if (preparedOwner(made.fileName) == copy.fileName && made.length >= 0 && made.modifiedMs >= 0 &&
            intact(made))
            copy.prepared = made;
    }
    if (copy.modifiedMs < 0) { // a record from before modification times were kept
        copy.modifiedMs = modifiedMs(copy.fileName);
        // A failed save does no harm to this run: the copy is returned with its time filled in,
        // and the next load() finds the old record and tries again.
        QString ignored;
        save(copy, &ignored);
    }
    return copy;
}

QString CacheIndex::recordedCopyName(const QString &folder)
{
    const std::optional<QByteArray> bytes = safefile::read(QDir(folder).filePath(kRecordName), 64 * 1024);
    if (!bytes)
        return {};
    // Bytes that do not parse give an empty object and so an empty name, which isCopyName()
    // refuses; no separate error check is needed.
    const QString name = QJsonDocument::fromJson(*bytes).object().value(QLatin1String("file")).toString();
    return isCopyName(name) ? name : QString();
}

bool CacheIndex::save(const KeptCopy &copy, QString *error)
{
    QJsonObject record;
    record.insert(QLatin1String("url"), m_address);
    record.insert(QLatin1String("file"), copy.fileName);
    record.insert(QLatin1String("length"), double(copy.validators.length));
    // Latin-1 maps each byte to one character and back, so load() recovers the validators byte for
    // byte.
    record.insert(QLatin1String("etag"), QString::fromLatin1(copy.validators.etag));
    record.insert(QLatin1String("lastModified"), QString::fromLatin1(copy.validators.lastModified));
    record.insert(QLatin1String("fetched"), double(copy.fetchedMs));
    record.insert(QLatin1String("modified"), double(copy.modifiedMs));
    // Without a prepared copy the key is left out, which load() reads as an empty object.
    if (copy.prepared) {
        QJsonObject prepared;
        prepared.insert(QLatin1String("file"), copy.prepared->fileName);
        prepared.insert(QLatin1String("length"), double(copy.prepared->length));
        prepared.insert(QLatin1String("modified"), double(copy.prepared->modifiedMs));
        record.insert(QLatin1String("prepared"), prepared);
    }
    return safefile::write(recordPath(), QJsonDocument(record).toJson(QJsonDocument::Indented), error);
}

void CacheIndex::forget()
{
    safefile::remove(recordPath());
}

bool CacheIndex::intact(const KeptCopy &copy, QString *damage) const
{
    const QFileInfo info(pathOf(copy.fileName));
    QString what;
    // The link test comes first because size and time would be those of the target. Although
    // const, this check can therefore delete an entry from the folder.
    if (safefile::removeIfLink(info.filePath()))
        what = QStringLiteral("a link, not a file (removed)");
    else if (!info.isFile())
        what = QStringLiteral("no such file");
    else if (info.size() != copy.validators.length)
        what = QStringLiteral("%1 bytes, not %2").arg(info.size()).arg(copy.validators.length);
    else if (copy.modifiedMs >= 0 && info.lastModified().toMSecsSinceEpoch() != copy.modifiedMs)
        what = QStringLiteral("written to since it was kept");
    if (damage)
        *damage = what;
    return what.isEmpty();
}

bool CacheIndex::intact(const PreparedRecord &prepared, QString *damage) const
{
    // Wrapped as a KeptCopy so both kinds of file pass the same tests; the empty validators and
    // the 0 for the fetch time are not looked at.
    return intact(KeptCopy{prepared.fileName, Validators{{}, {}, prepared.length}, 0, prepared.modifiedMs},
                  damage);
}

qint64 CacheIndex::modifiedMs(const QString &fileName) const
{
    const QFileInfo info(pathOf(fileName));
    return info.exists() ? info.lastModified().toMSecsSinceEpoch() : -1;
}

bool CacheIndex::makeFolder() const
{
    return QDir().mkpath(m_folder);
}

bool CacheIndex::writable() const
{
    if (!makeFolder())
        return false;
    // The probe is deleted when it goes out of scope. Its name starts with the prefix, so
    // removeLeftovers() clears one that a crash left behind.
    QTemporaryFile probe(pathOf(kPrefix + QStringLiteral("-XXXXXX.part")));
    return probe.open();
}

qint64 CacheIndex::bytesAvailable() const
{
    const QStorageInfo storage(m_folder);
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

void CacheIndex::removeLeftovers(const QString &keep)
{
    // Hidden and System are needed to see everything: Qt lists links with a missing target only
    // when System is given.
    const QFileInfoList entries =
        QDir(m_folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        // An empty keep spares only the record. It is tested first because preparedOwner() is
        // empty for most names and would equal it.
        if (!name.startsWith(kPrefix) || name == kRecordName ||
            (!keep.isEmpty() && (name == keep || name == stillName(keep) || preparedOwner(name) == keep)))
            continue;
        // Counted before the removal, which may fail and leave the number taken.
        m_nextNumber = std::max(m_nextNumber, numberIn(name) + 1);
        if (!QFile::remove(entry.absoluteFilePath()) && (isCopyName(name) || !preparedOwner(name).isEmpty()))
            m_superseded << name; // still open somewhere; tried again later
    }
}

CacheIndex::Removal CacheIndex::supersede(const QString &fileName, QString *why)
{
    QFile::remove(pathOf(stillName(fileName)));
    m_superseded << fileName;
    if (isCopyName(fileName))
        m_superseded << preparedOf(fileName);
    // Works through the whole queue, older entries included, so what became of this file is read
    // from the disk afterwards.
    removeSuperseded();
    const QString path = pathOf(fileName);
    if (!QFile::exists(path))
        return Removal::Removed;
    // Whether anything can be removed here is told by trying to make a file (the permission bits
    // say nothing of a read-only mount, nor of what root may do).
    const bool folderWritable = writable();
    // In a read-only folder even a file in use is reported as Refused, since waiting for the
    // player would not help.
    if (path == m_inUse && folderWritable)
        return Removal::InUse; // removed once the player lets go of it
    // A second removal is tried here to get the system's error text. Should it succeed, why stays
    // empty and the last line returns Removed.
    if (why) {
        QFile file(path);
        *why = !folderWritable ? QStringLiteral("read-only folder")
               : file.remove() ? QString()
                               : file.errorString();
    }
    return QFile::exists(path) ? Removal::Refused : Removal::Removed;
}

void CacheIndex::removeSuperseded()
{
    for (auto it = m_superseded.begin(); it != m_superseded.end();) {
        const QString path = pathOf(*it);
        // A file that is already gone counts as done, so duplicate entries drop out too; one in
        // use or refused stays queued for the next pass.
        if (path != m_inUse && (QFile::remove(path) || !QFile::exists(path)))
            it = m_superseded.erase(it);
        else
            ++it;
    }
}

void CacheIndex::setInUse(const QString &path)
{
    // Call this before supersede() for a file being played, or it may be deleted while open.
    // Moving on from a superseded advert-3.mp4 to advert-4.mp4 lets the pass below delete the
    // former.
    m_inUse = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
    removeSuperseded();
}
