/*
 * Works on single files by folder and plain name, without going through a symbolic link in the
 * last part of the path. The preprocessor picks one of two implementations of the same functions.
 * On POSIX each call builds a short-lived Place, which holds the opened folder, and works relative
 * to that descriptor; on Windows openNoFollow() and removeName() do the same work on full path
 * names. Nothing is kept between calls, and a failure comes back as the return value, with a text
 * for callers that passed an error string.
 */
#include "platform/safefile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace safefile {
namespace {

void say(QString *error, const QString &text)
{
    // The text is optional: callers that pass null still learn of the failure from the return
    // value.
    if (error)
        *error = text;
}

// A name for a temporary file beside name, in the same folder.
QString temporaryName(const QString &name)
{
    // Keeps 48 random bits, at most ten characters in base 36. Should the name be taken after all,
    // the exclusive create in write() fails instead of reusing that file.
    return name + QStringLiteral(".tmp-") +
           QString::number(QRandomGenerator::global()->generate64() & 0xffffffffffffULL, 36);
}

} // namespace

#ifndef Q_OS_WIN

namespace {

// Reads errno, so it has to run before another system call can replace the code of the one that
// failed.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The folder of a path, opened, and the plain name in it.
class Place
{
public:
    // The folder is opened once and later calls are relative to it, so they stay in that folder
    // even if its path is renamed meanwhile. A relative path is resolved against the current
    // directory. A path ending in '/' has an empty file name, which makes ok() false.
    explicit Place(const QString &path)
    {
        const QFileInfo info(path);
        m_name = QFile::encodeName(info.fileName());
        m_dir =
            ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Place()
    {
        if (m_dir >= 0)
            ::close(m_dir);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;

    bool ok() const { return m_dir >= 0 && !m_name.isEmpty(); }
    int dir() const { return m_dir; }
    const char *name() const { return m_name.constData(); }

    bool isLink() const
    {
        // AT_SYMLINK_NOFOLLOW describes the link itself, so a dangling link counts too. When
        // nothing has the name, the call fails and the answer is false.
        struct stat st;
        return ok() && ::fstatat(m_dir, name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }
    bool removeIfLink() const { return isLink() && ::unlinkat(m_dir, name(), 0) == 0; }
    // Removes the name (never a link's target); true when nothing is left under it.
    bool remove() const { return ok() && (::unlinkat(m_dir, name(), 0) == 0 || errno == ENOENT); }

    // openat() with no link followed, and never blocking on a FIFO planted there. A link found is
    // removed and the open fails; so does anything but a regular file of one name only.
    int open(int flags, bool onlyLink = true) const
    {
        if (!ok())
            return -1;
        const int fd = ::openat(m_dir, name(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            // With O_NOFOLLOW a link at the name gives ELOOP. The code is set again after the
            // removal because the calls in between may change errno, and
            // openDescriptorForWriting() picks its message by it.
            if (errno == ELOOP && removeIfLink())
                errno = ELOOP;
            return -1;
        }
        // The checks are made on the opened descriptor, not on the name, so they hold for the very
        // file that will be used even if the name is changed meanwhile. Once it is known to be a
        // regular file, O_NONBLOCK is taken off again.
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (onlyLink && st.st_nlink > 1)) {
            ::close(fd);
            // Set after close(), which may change errno itself.
            errno = EINVAL;
            return -1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }

private:
    int m_dir = -1;
    QByteArray m_name;
};

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        // write() may take fewer bytes than asked: of 10000 bytes, a first call that takes 4096
        // leaves 5904 for the next round. A call interrupted by a signal before it wrote anything
        // is simply repeated.
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

bool isLink(const QString &path)
{
    return Place(path).isLink();
}

bool removeIfLink(const QString &path)
{
    return Place(path).removeIfLink();
}

int openDescriptorForWriting(const QString &path, bool append, QString *error)
{
    const Place place(path);
    if (!place.ok()) {
        say(error, systemError());
        return -1;
    }
    int fd = -1;
    if (append) {
        // An existing file is opened without O_CREAT first. Only when there is none is one made,
        // and O_EXCL makes that fail if something appeared under the name in between.
        fd = place.open(O_WRONLY | O_APPEND);
        if (fd < 0 && errno == ENOENT)
            fd = place.open(O_WRONLY | O_CREAT | O_EXCL);
    } else {
        // A fresh file under the name: whatever was there (a link, a second name of another file)
        // is let go of, never written through.
        place.remove();
        fd = place.open(O_WRONLY | O_CREAT | O_EXCL);
    }
    if (fd < 0)
        say(error, errno == ELOOP ? QStringLiteral("a link in place of the file (removed)") : systemError());
    return fd;
}

bool openForWriting(QFile &file, const QString &path, bool append, QString *error)
{
    const int fd = openDescriptorForWriting(path, append, error);
    if (fd < 0)
        return false;
    // On success the QFile owns the descriptor and closes it. When open() fails, ownership has not
    // passed on, so it is closed here.
    if (!file.open(fd,
                   QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::NotOpen) |
                       QIODevice::Unbuffered,
                   QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        say(error, file.errorString());
        return false;
    }
    return true;
}

std::optional<QByteArray> read(const QString &path, qint64 maxBytes)
{
    const Place place(path);
    // A file with several names may be read, as reading changes nothing; the writing paths keep
    // the stricter default.
    const int fd = place.open(O_RDONLY, /*onlyLink=*/false);
    if (fd < 0)
        return std::nullopt;
    QByteArray bytes;
    char buffer[16384];
    bool ok = true;
    // Stops at maxBytes without an error, so a longer file comes back cut. With maxBytes 18000 and
    // a file of 20000 bytes, full reads take 16384 and then 1616.
    while (bytes.size() < maxBytes) {
        const ssize_t n =
            ::read(fd, buffer, size_t(std::min<qint64>(sizeof buffer, maxBytes - bytes.size())));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        bytes.append(buffer, qsizetype(n));
    }
    ::close(fd);
    // Bytes read before an error are dropped, so a caller doesn't take a part for the whole. An
    // empty file gives an empty array, not nullopt.
    if (!ok)
        return std::nullopt;
    return bytes;
}

bool write(const QString &path, const QByteArray &bytes, QString *error)
{
    const Place place(path);
    if (!place.ok()) {
        say(error, systemError());
        return false;
    }
    const QByteArray temporary = QFile::encodeName(temporaryName(QFileInfo(path).fileName()));
    const int fd = ::openat(place.dir(), temporary.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        say(error, systemError());
        return false;
    }
    // The data is flushed before the rename; otherwise a crash could leave the name pointing at a
    // file whose contents never reached the disk.
    bool ok = writeAll(fd, bytes.constData(), bytes.size()) && ::fsync(fd) == 0;
    // close() stands on the left of && so that it runs after a failed write as well; its own
    // failure also prevents the rename.
    ok = ::close(fd) == 0 && ok;
    // renameat() replaces the name: a link there goes, its target is not touched.
    ok = ok && ::renameat(place.dir(), temporary.constData(), place.dir(), place.name()) == 0;
    if (!ok) {
        // The text is made before unlinkat(), which could change errno.
        say(error, systemError());
        ::unlinkat(place.dir(), temporary.constData(), 0);
    }
    return ok;
}

bool rename(const QString &from, const QString &to, QString *error)
{
    const Place source(from);
    const Place target(to);
    if (!source.ok() || !target.ok()) {
        say(error, systemError());
        return false;
    }
    struct stat st;
    // Looks at the name itself, not a link's target. A link is deleted and refused below; a
    // directory or other special file is refused but left in place.
    if (::fstatat(source.dir(), source.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        say(error, systemError());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        if (S_ISLNK(st.st_mode))
            source.remove();
        say(error, QStringLiteral("%1 is not a file").arg(from));
        return false;
    }
    if (::renameat(source.dir(), source.name(), target.dir(), target.name()) != 0) {
        say(error, systemError());
        return false;
    }
    return true;
}

bool remove(const QString &path)
{
    return Place(path).remove();
}

#else // Q_OS_WIN

// Windows has no O_NOFOLLOW: the file is opened with FILE_FLAG_OPEN_REPARSE_POINT, which opens a
// symbolic link or junction itself instead of its target, and a handle that turns out to be one is
// closed and the link deleted.
namespace {

// Makes the path absolute and uses backslashes, the form handed to the Win32 calls below.
std::wstring native(const QString &path)
{
    return QFileInfo(path).absoluteFilePath().replace(QLatin1Char('/'), QLatin1Char('\\')).toStdWString();
}

QString systemError()
{
    return qt_error_string(int(GetLastError()));
}

bool isReparsePoint(DWORD attributes)
{
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would
    // pass for a reparse point.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool removeName(const std::wstring &name)
{
    const DWORD attributes = GetFileAttributesW(name.c_str());
    // A name that does not exist counts as removed, so a caller can go on to create it.
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    // A real directory is refused, even an empty one.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) // a junction or a directory link: the link alone goes
        return isReparsePoint(attributes) && RemoveDirectoryW(name.c_str());
    return DeleteFileW(name.c_str());
}

// The file itself, never a link's target: a reparse point found is deleted and the open fails.
HANDLE openNoFollow(const std::wstring &name, DWORD access, DWORD disposition)
{
    // While the handle is open, others may read, rename or delete the file, but another open for
    // writing fails.
    HANDLE handle = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    BY_HANDLE_FILE_INFORMATION info;
    // As on POSIX, a file with more than one name is refused for writing only.
    if (!GetFileInformationByHandle(handle, &info) || isReparsePoint(info.dwFileAttributes) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        ((access & GENERIC_WRITE) && info.nNumberOfLinks > 1)) {
        const bool link = isReparsePoint(info.dwFileAttributes);
        CloseHandle(handle);
        if (link)
            removeName(name);
        // Set last, since CloseHandle() and removeName() can change the error code the caller
        // reads.
        SetLastError(ERROR_INVALID_FUNCTION);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

bool writeAll(HANDLE handle, const char *data, qint64 size)
{
    while (size > 0) {
        DWORD written = 0;
        // WriteFile() takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
        const DWORD chunk = DWORD(std::min<qint64>(size, 1 << 30));
        if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

bool isLink(const QString &path)
{
    return isReparsePoint(GetFileAttributesW(native(path).c_str()));
}

bool removeIfLink(const QString &path)
{
    const std::wstring name = native(path);
    return isReparsePoint(GetFileAttributesW(name.c_str())) && removeName(name);
}

int openDescriptorForWriting(const QString &path, bool append, QString *error)
{
    const std::wstring name = native(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    // OPEN_ALWAYS keeps an existing file or makes one. Without append the old name must be gone
    // first, because CREATE_NEW fails on a name that exists.
    if (append)
        handle = openNoFollow(name, GENERIC_WRITE, OPEN_ALWAYS);
    else if (removeName(name))
        handle = openNoFollow(name, GENERIC_WRITE, CREATE_NEW);
    if (handle == INVALID_HANDLE_VALUE) {
        say(error, systemError());
        return -1;
    }
    if (append)
        SetFilePointer(handle, 0, nullptr, FILE_END);
    // From here the descriptor owns the handle: closing the descriptor closes both, so the handle
    // must not be closed separately.
    const int fd = _open_osfhandle(intptr_t(handle), _O_WRONLY | _O_BINARY | (append ? _O_APPEND : 0));
    if (fd < 0)
        CloseHandle(handle);
    return fd;
}

bool openForWriting(QFile &file, const QString &path, bool append, QString *error)
{
    const int fd = openDescriptorForWriting(path, append, error);
    if (fd < 0)
        return false;
    if (!file.open(fd,
                   QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::NotOpen) |
                       QIODevice::Unbuffered,
                   QFileDevice::AutoCloseHandle)) {
        _close(fd);
        say(error, file.errorString());
        return false;
    }
    return true;
}

std::optional<QByteArray> read(const QString &path, qint64 maxBytes)
{
    HANDLE handle = openNoFollow(native(path), GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    QByteArray bytes;
    char buffer[16384];
    bool ok = true;
    while (bytes.size() < maxBytes) {
        DWORD got = 0;
        if (!ReadFile(handle, buffer, DWORD(std::min<qint64>(sizeof buffer, maxBytes - bytes.size())), &got,
                      nullptr)) {
            ok = false;
            break;
        }
        // A successful read of zero bytes is the end of the file.
        if (got == 0)
            break;
        bytes.append(buffer, qsizetype(got));
    }
    CloseHandle(handle);
    if (!ok)
        return std::nullopt;
    return bytes;
}

bool write(const QString &path, const QByteArray &bytes, QString *error)
{
    const std::wstring name = native(path);
    const std::wstring temporary =
        native(QFileInfo(path).absolutePath() + QLatin1Char('/') + temporaryName(QFileInfo(path).fileName()));
    HANDLE handle = openNoFollow(temporary, GENERIC_WRITE, CREATE_NEW);
    if (handle == INVALID_HANDLE_VALUE) {
        say(error, systemError());
        return false;
    }
    bool ok = writeAll(handle, bytes.constData(), bytes.size()) && FlushFileBuffers(handle);
    // CloseHandle() comes first in the expression so that the handle is closed even after a failed
    // write, and before the file is moved.
    ok = CloseHandle(handle) && ok;
    // MoveFileExW replaces the name: a link there goes, its target is not touched.
    ok = ok &&
         MoveFileExW(temporary.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        say(error, systemError());
        DeleteFileW(temporary.c_str());
    }
    return ok;
}

bool rename(const QString &from, const QString &to, QString *error)
{
    const std::wstring source = native(from);
    const DWORD attributes = GetFileAttributesW(source.c_str());
    // A missing source, a link and a directory all get the same message; only the link is deleted.
    if (attributes == INVALID_FILE_ATTRIBUTES || isReparsePoint(attributes) ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (isReparsePoint(attributes))
            removeName(source);
        say(error, QStringLiteral("%1 is not a file").arg(from));
        return false;
    }
    if (!MoveFileExW(source.c_str(), native(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        say(error, systemError());
        return false;
    }
    return true;
}

bool remove(const QString &path)
{
    // A real directory makes this false, as removeName() deletes only files and links.
    return removeName(native(path));
}

#endif

} // namespace safefile
