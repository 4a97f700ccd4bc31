// The check that a finished download is a video this machine plays, by each implementation this
// build has (GStreamer where it is built in; Qt Multimedia always), on real files: clips that play,
// and files that are no video or cannot be decoded, each with the reason the log gives.
#include "support/testutil.h"
#include "video/cache/copyverifier.h"
#include "video/cache/qtcopyverifier.h"
#if defined(QD_WITH_GST_VIDEO)
#include "video/gst/gstcopyverifier.h"
#endif

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#if defined(Q_OS_LINUX)
#include <signal.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty array, not an error. initTestCase() checks for that
// first, so a clip that was not built is not taken for a wrong verdict later.
QByteArray readClip(const QString &name)
{
    QFile file(QStringLiteral(QD_TEST_MEDIA_DIR "/%1.mp4").arg(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Repeatable bytes: the same size and seed give the same file on every run. Values stay within 0
// to 250, and the seed only moves the starting point: seed 3 begins with 186, seed 5 with 59.
QByteArray noise(qsizetype size, int seed)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7919 + seed * 104729) % 251);
    return bytes;
}

// Where the media data box of an MP4 clip begins, after ftyp and moov.
qsizetype mdatStart(const QByteArray &clip)
{
    qsizetype at = 0;
    while (at + 8 <= clip.size()) {
        // The step through quint8 matters where char is signed: a byte of 0x80 or more would
        // otherwise be sign-extended and spoil the bits it is joined with.
        const auto byte = [&](qsizetype i) { return quint32(quint8(clip[at + i])); };
        // Box sizes are big-endian and count their own 8-byte header: 00 00 20 00 is 8192, so the
        // next box begins 8192 bytes further on.
        const quint32 size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        // A size below 8 cannot cover the header. Stopping there also keeps a size of 0 from
        // looping for ever.
        if (clip.mid(at + 4, 4) == "mdat" || size < 8)
            return at;
        at += size;
    }
    // Without an mdat box the result is where the walk ended, not a negative marker.
    return at;
}

// These names become row labels and are what make() chooses by, so both functions must change
// together.
QStringList implementations()
{
    QStringList names{QStringLiteral("qt")};
#if defined(QD_WITH_GST_VIDEO)
    names.prepend(QStringLiteral("gstreamer"));
#endif
    return names;
}

// Every name but "gstreamer" gives the Qt implementation.
std::unique_ptr<CopyVerifier> make(const QString &name)
{
#if defined(QD_WITH_GST_VIDEO)
    if (name == QLatin1String("gstreamer"))
        return std::make_unique<GstCopyVerifier>();
#endif
    Q_UNUSED(name);
    return std::make_unique<QtCopyVerifier>();
}

struct Verdict
{
    bool plays = false;
    QString why;
    // Stays -1 when no answer came. Tests look at this first, because plays is false in that case
    // too.
    qint64 ms = -1;
};

Verdict verify(const QString &implementation, const QString &path, std::chrono::milliseconds limit = 20s)
{
    auto verifier = make(implementation);
    QSignalSpy finished(verifier.get(), &CopyVerifier::finished);
    QElapsedTimer clock;
    clock.start();
    verifier->verify(path, limit);
    Verdict verdict;
    if (!finished.wait(60000))
        return verdict;
    verdict.ms = clock.elapsed();
    verdict.plays = finished.at(0).at(0).toBool();
    verdict.why = finished.at(0).at(1).toString();
    QTest::qWait(0);
    if (finished.count() != 1)
        verdict.why = QStringLiteral("signalled %1 times").arg(finished.count());
    return verdict;
}

#if defined(Q_OS_LINUX)
// The child processes of this process that run the checking program.
QList<int> checkingChildren()
{
    return childrenNamed("queue-display-c");
}

qint64 anonKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').first().toLongLong();
    return -1;
}
#endif

} // namespace

class TestCopyVerifier : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Returns an empty path when the file cannot be written in full. An existing file of the same
    // name is replaced, so rows can share one name.
    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            return {};
        return path;
    }

    // The demo advertisement (10 s, 1280 x 720, scripts/make-demo-video); empty where ffmpeg cannot
    // make it.
    QString demoClip()
    {
        QProcess maker;
        maker.setProcessChannelMode(QProcess::SeparateChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.path());
        maker.setProcessEnvironment(env);
        maker.start(QStringLiteral("bash"), {QStringLiteral(QD_SOURCE_DIR "/scripts/make-demo-video")});
        if (!maker.waitForFinished(120000) || maker.exitCode() != 0)
            return {};
        return QString::fromLocal8Bit(maker.readAllStandardOutput()).trimmed();
    }

private slots:
    void initTestCase()
    {
        for (const char *name : {"cache-a", "sound", "long"})
            QVERIFY2(!readClip(QLatin1String(name)).isEmpty(), "the test clips are made by the build");
    }

    // Crosses each implementation with each kind: 18 rows with GStreamer built in, 9 without. The
    // kind texts are also the keys filesAreJudged() compares with, so they must be spelled alike
    // in both.
    void filesAreJudged_data()
    {
        QTest::addColumn<QString>("implementation");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("plays");
        QTest::addColumn<QString>("why"); // the start of the reason
        const QList<std::tuple<const char *, bool, const char *>> kinds{
            {"a clip", true, ""},
            {"a clip with a sound track", true, ""},
            {"a clip with a free box at its end", true, ""},
            {"an HTML page", false, "not a video: text/html"},
            {"a text file", false, "not a video"},
            {"random bytes", false, "not a video"},
            {"an empty file", false, "not a video"},
            {"a clip cut in its first picture", false, "cannot be decoded"},
            {"a clip whose pictures are noise", false, "cannot be decoded"},
        };
        for (const QString &implementation : implementations())
            for (const auto &[kind, plays, why] : kinds)
                QTest::addRow("%s: %s", qPrintable(implementation), kind)
                    << implementation << QString::fromLatin1(kind) << plays << QString::fromLatin1(why);
    }
    void filesAreJudged()
    {
        QFETCH(QString, implementation);
        QFETCH(QString, kind);
        QFETCH(bool, plays);
        QFETCH(QString, why);
        const QByteArray clip = readClip(QStringLiteral("cache-a"));
        // Stays empty for "an empty file", which has no branch below. The noise case keeps the
        // 8-byte mdat header and the clip's total length, so only the media data differs; the cut
        // case keeps 992 bytes after that header.
        QByteArray bytes;
        if (kind == QLatin1String("a clip"))
            bytes = clip;
        else if (kind == QLatin1String("a clip with a sound track"))
            bytes = readClip(QStringLiteral("sound"));
        else if (kind == QLatin1String("a clip with a free box at its end"))
            bytes = clip + QByteArray::fromHex("00002000") + "free" + QByteArray(0x2000 - 8, '\0');
        else if (kind == QLatin1String("an HTML page"))
            bytes = "<!DOCTYPE html>\n<html><head><title>Moved</title></head><body>" + QByteArray(3000, ' ') +
                    "<p>The page has moved.</p></body></html>\n";
        else if (kind == QLatin1String("a text file"))
            bytes = QByteArray(20000, '<') + "html>not a video</html>";
        else if (kind == QLatin1String("random bytes"))
            bytes = noise(clip.size(), 3);
        else if (kind == QLatin1String("a clip cut in its first picture"))
            bytes = clip.left(mdatStart(clip) + 1000);
        else if (kind == QLatin1String("a clip whose pictures are noise"))
            bytes = clip.left(mdatStart(clip) + 8) + noise(clip.size() - mdatStart(clip) - 8, 5);
        // Every kind gets the same .mp4 name, so the verdict has to come from the content.
        const QString path = file(QStringLiteral("file.mp4"), bytes);
        QVERIFY(!path.isEmpty());
        const Verdict verdict = verify(implementation, path);
        qInfo("%s after %lld ms", verdict.plays ? "plays" : qPrintable(verdict.why), verdict.ms);
        QVERIFY2(verdict.ms >= 0, "no answer within 60 s");
        QCOMPARE(verdict.plays, plays);
        if (plays)
            QCOMPARE(verdict.why, QString());
        else
            QVERIFY2(verdict.why.startsWith(why), qPrintable(verdict.why));
    }

    // A file that does not decode its first picture in time is no video that plays here.
    void theTimeLimitHolds_data()
    {
        // The two tests below reuse this table, so a column added here reaches them as well.
        QTest::addColumn<QString>("implementation");
        for (const QString &implementation : implementations())
            QTest::newRow(qPrintable(implementation)) << implementation;
    }
    void theTimeLimitHolds()
    {
        QFETCH(QString, implementation);
        const QString path = file(QStringLiteral("clip.mp4"), readClip(QStringLiteral("cache-a")));
        const Verdict verdict = verify(implementation, path, 1ms);
        QVERIFY2(verdict.ms >= 0, "no answer within 60 s");
        QVERIFY(!verdict.plays);
        // The limit is printed in seconds with one decimal, so 1 ms reads as 0.0.
        QCOMPARE(verdict.why, QStringLiteral("cannot be decoded: no picture within 0.0 s"));
    }

    // Given up halfway: nothing is signalled, and the object goes at once.
    void aCheckCanBeGivenUp_data() { theTimeLimitHolds_data(); }
    void aCheckCanBeGivenUp()
    {
        QFETCH(QString, implementation);
        const QString path = file(QStringLiteral("clip.mp4"), readClip(QStringLiteral("cache-a")));
        int answers = 0;
        {
            auto verifier = make(implementation);
            connect(verifier.get(), &CopyVerifier::finished, this, [&] { ++answers; });
            verifier->verify(path, 20s);
        }
        // The same file checked afterwards plays: nothing of the given-up check is left in the way.
        const Verdict verdict = verify(implementation, path);
        QVERIFY(verdict.plays);
        QCOMPARE(answers, 0);
    }

#if defined(QD_WITH_GST_VIDEO) && defined(Q_OS_LINUX)
    // The check of a 720p clip runs in a process of its own, which leaves the still: the resident
    // memory of the process that asked for it stays near its level before (decoded here, with a
    // decoder thread per processor, it took tens of megabytes and kept much of it).
    void theCheckRunsInAProcessOfItsOwn()
    {
        QVERIFY2(!GstCopyVerifier::program().isEmpty(), "the checking program is built with the display");
        const QString clip = demoClip();
        if (clip.isEmpty())
            QSKIP("scripts/make-demo-video could not make the demo clip here");
        // One check first: what is loaded once (GStreamer's registry, Qt's image plugins) is not counted.
        QVERIFY(verify(QStringLiteral("gstreamer"), clip).plays);
        const qint64 before = anonKb();
        QSet<int> children;
        for (int round = 0; round < 3; ++round) {
            const QString still = m_dir.filePath(QStringLiteral("still-%1.jpg").arg(round));
            GstCopyVerifier verifier;
            verifier.setStillPath(still);
            QSignalSpy finished(&verifier, &CopyVerifier::finished);
            verifier.verify(clip, 20s);
            QElapsedTimer clock;
            clock.start();
            while (finished.isEmpty() && clock.elapsed() < 60000) {
                for (int pid : checkingChildren())
                    children.insert(pid);
                QTest::qWait(1);
            }
            QCOMPARE(finished.count(), 1);
            QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));
            const QImage picture(still);
            QVERIFY2(!picture.isNull(), "the still is written");
            QCOMPARE(picture.size(), QSize(1280, 720));
        }
        const qint64 after = anonKb();
        qInfo("resident (anonymous) before the checks %lld kB, after three %lld kB; %lld checking processes "
              "seen",
              before, after, qlonglong(children.size()));
        QVERIFY2(!children.isEmpty(), "no checking process was seen");
        QVERIFY2(checkingChildren().isEmpty(), "a checking process outlived its check");
        QVERIFY2(after - before < 8 * 1024, qPrintable(QStringLiteral("grew by %1 kB").arg(after - before)));
    }

    // A checking process killed in the middle, as the kernel's out-of-memory killer does, is started
    // again after a pause, with a line naming memory; killed each time, the answer says nothing of
    // the file ("cannot be checked"), and it is marked so.
    void aKilledCheckIsTriedAgain_data()
    {
        QTest::addColumn<int>("kills");
        QTest::addColumn<bool>("plays");
        QTest::newRow("killed once: the second start answers") << 1 << true;
        QTest::newRow("killed at every start: undecided") << 3 << false;
    }
    void aKilledCheckIsTriedAgain()
    {
        QFETCH(int, kills);
        QFETCH(bool, plays);
        const QString path = file(QStringLiteral("clip.mp4"), readClip(QStringLiteral("cache-a")));
        for (int i = 0; i < kills; ++i)
            QTest::ignoreMessage(
                QtWarningMsg,
                QRegularExpression(
                    QStringLiteral("^video cache: the check of .*clip.mp4 could not be done: the checking "
                                   "process was killed \\(signal 9; most likely out of memory\\); %1$")
                        .arg(i < int(std::size(GstCopyVerifier::retryPauses))
                                 ? QStringLiteral("it is tried again in .* s")
                                 : QStringLiteral("given up for now"))));
        GstCopyVerifier verifier;
        QSignalSpy finished(&verifier, &CopyVerifier::finished);
        verifier.verify(path, 20s);
        int killed = 0;
        QElapsedTimer clock;
        clock.start();
        while (finished.isEmpty() && clock.elapsed() < 60000) {
            if (killed < kills)
                for (int pid : checkingChildren()) {
                    ::kill(pid, SIGKILL);
                    ++killed;
                    // The next start comes after the pause: none of this one is seen again.
                    while (checkingChildren().contains(pid))
                        QTest::qWait(1);
                }
            QTest::qWait(1);
        }
        QCOMPARE(killed, kills);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), plays);
        QCOMPARE(verifier.undecided(), !plays);
        if (!plays)
            QVERIFY2(finished.at(0).at(1).toString().startsWith(QStringLiteral("cannot be checked: ")),
                     qPrintable(finished.at(0).at(1).toString()));
    }

    // The checking program under an address-space limit (prlimit --as) says it found no memory
    // (status 4), and never judges the file by what it could not load: a decoder's library that
    // could not be mapped once made a 720p clip "not a video: video/x-h264".
    void theCheckingProgramNamesMemory_data()
    {
        QTest::addColumn<int>("limitMb");
        QTest::newRow("no limit") << 0;
        QTest::newRow("150 MB of address space") << 150;
        QTest::newRow("300 MB of address space") << 300;
    }
    void theCheckingProgramNamesMemory()
    {
        QFETCH(int, limitMb);
        if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty())
            QSKIP("prlimit (util-linux) is not installed");
#if defined(__SANITIZE_ADDRESS__)
        const bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
        const bool addressSanitizer = true;
#else
        const bool addressSanitizer = false;
#endif
#else
        const bool addressSanitizer = false;
#endif
        // AddressSanitizer reserves terabytes of address space for its shadow memory at start: a
        // checking program built with it cannot start under any limit of address space.
        if (addressSanitizer && limitMb > 0)
            QSKIP("built with AddressSanitizer, which cannot run under a limit of address space");
        const QString path = file(QStringLiteral("clip.mp4"), readClip(QStringLiteral("cache-a")));
        QStringList arguments;
        if (limitMb > 0)
            arguments << QStringLiteral("--as=%1").arg(qint64(limitMb) * 1024 * 1024);
        arguments << GstCopyVerifier::program() << path << QStringLiteral("20000");
        QProcess check;
        check.setProcessChannelMode(QProcess::SeparateChannels);
        check.start(limitMb > 0 ? QStringLiteral("prlimit") : GstCopyVerifier::program(),
                    limitMb > 0 ? arguments : arguments.mid(1));
        QVERIFY(check.waitForFinished(60000));
        const QByteArray out = check.readAllStandardOutput().trimmed();
        const QByteArray err = check.readAllStandardError();
        if (limitMb == 0) {
            QCOMPARE(out, QByteArray("plays"));
            QCOMPARE(check.exitCode(), 0);
            return;
        }
        QVERIFY2(!out.startsWith("fails"), out.constData());
        QCOMPARE(check.exitStatus(), QProcess::NormalExit);
        QCOMPARE(check.exitCode(), 4);
        QVERIFY2(err.contains("queue-display-check: out of memory"), err.right(300).constData());
    }
#endif

    // The time the check of a new copy takes for the demo advertisement (10 s, 1280 x 720, made by
    // scripts/make-demo-video), for the record; skipped where ffmpeg cannot make it.
    void theDemoClipIsCheckedQuickly_data()
    {
        theTimeLimitHolds_data();
    }
    void theDemoClipIsCheckedQuickly()
    {
        QFETCH(QString, implementation);
        QProcess maker;
        maker.setProcessChannelMode(QProcess::SeparateChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.path());
        maker.setProcessEnvironment(env);
        maker.start(QStringLiteral("bash"), {QStringLiteral(QD_SOURCE_DIR "/scripts/make-demo-video")});
        if (!maker.waitForFinished(120000) || maker.exitCode() != 0)
            QSKIP("scripts/make-demo-video could not make the demo clip here");
        const QString path = QString::fromLocal8Bit(maker.readAllStandardOutput()).trimmed();
        QList<qint64> times;
        for (int round = 0; round < 5; ++round) {
            const Verdict verdict = verify(implementation, path);
            QVERIFY2(verdict.plays, qPrintable(verdict.why));
            times << verdict.ms;
        }
        std::sort(times.begin(), times.end());
        qInfo("%s: the demo clip (%lld bytes) checked in %lld ms (median of 5; %lld to %lld ms)",
              qPrintable(implementation), QFileInfo(path).size(), times[2], times.first(), times.last());
    }
};

QTEST_MAIN(TestCopyVerifier)
#include "test_copyverifier.moc"
