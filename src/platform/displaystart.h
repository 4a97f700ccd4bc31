#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <vector>

// Held around the toolkit's start (the QGuiApplication constructor): where the toolkit finds no
// display to show on (no DISPLAY, an X server that does not answer, a platform plugin that cannot
// start), it would print its own lines and abort; here the display writes one line naming what is
// missing to standard error instead and exits with status 1. The platform plugin's notes of a
// start that succeeds are written as they would have been, once the start is over.
class DisplayStartGuard
{
public:
    DisplayStartGuard();
    ~DisplayStartGuard();
    DisplayStartGuard(const DisplayStartGuard &) = delete;
    DisplayStartGuard &operator=(const DisplayStartGuard &) = delete;

    // The line written when the toolkit cannot start: from the platform plugin's first note
    // (e.g. "could not connect to display :7"), or from the environment when it gave none.
    static QString noDisplayLine(const QString &firstPlatformNote, const QByteArray &display,
                                 const QByteArray &waylandDisplay, const QByteArray &platform);

private:
    struct Held
    {
        QtMsgType type;
        QByteArray category;
        QByteArray file;
        QByteArray function;
        int line;
        QString message;
    };
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QtMessageHandler m_previous;
    std::vector<Held> m_held;
};
