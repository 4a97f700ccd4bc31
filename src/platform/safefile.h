#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class QFile;

// Files of the display's own in a folder of its own (the cache folder), opened with no link
// followed: a symbolic link (on Windows also a junction or any other reparse point) found under one
// of these names is not a file of the display's and is removed, never followed, so a link planted
// there cannot make the display write, empty or read a file elsewhere. Paths are a folder and a
// plain name in it; the folder itself is taken as it is given.
//
// Linux and the other POSIX systems: openat() on the folder with O_NOFOLLOW, a temporary file in the
// same folder made with O_EXCL, renameat(). Windows: CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT
// (the link itself is opened, then seen and removed), CREATE_NEW for the temporary file, MoveFileExW.
namespace safefile {

// True when path names a link (or a reparse point), whatever it points at, even nothing.
bool isLink(const QString &path);
// Removes a link found at path, the link alone. True when there was one and it is gone.
bool removeIfLink(const QString &path);

// Opens path for writing, created or emptied (or, with append, kept and written at its end): a link
// at path is removed first, and the file is opened with no link followed. The file is left closed
// when it cannot be opened; error, when given, then says why. Opened by its descriptor, the QFile
// has no file name of its own: keep path beside it.
bool openForWriting(QFile &file, const QString &path, bool append = false, QString *error = nullptr);
// The same as a plain descriptor (for a writer outside Qt); -1 when it cannot be opened. The caller
// closes it.
int openDescriptorForWriting(const QString &path, bool append = false, QString *error = nullptr);

// The bytes of the file at path, at most maxBytes of them; none when there is no file, it is a link
// (removed) or it cannot be read.
std::optional<QByteArray> read(const QString &path, qint64 maxBytes);

// Writes bytes to path whole or not at all: into a new temporary file in the same folder, flushed
// to disk, then renamed over path (a link at path is replaced, not followed).
bool write(const QString &path, const QByteArray &bytes, QString *error = nullptr);

// Renames from over to, both in the same folder. from must be a file (a link there is removed and
// the rename fails); a link at to is replaced itself.
bool rename(const QString &from, const QString &to, QString *error = nullptr);

// Removes the name path (a file or a link, never a link's target). True when nothing is left there.
bool remove(const QString &path);

} // namespace safefile
