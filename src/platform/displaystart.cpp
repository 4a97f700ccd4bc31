/*
 * Takes over Qt's message handler while a guard lives and sorts what arrives. Messages in qt.qpa
 * categories are held back, others go straight on, and a fatal one ends the process with a single
 * line built from the first held note or the environment. If the guard is destroyed normally, the
 * held messages are replayed in order through the earlier handler.
 */
#include "platform/displaystart.h"

#include <cstdio>
#include <cstdlib>

namespace {
// The guard in force; the toolkit's start runs on the one thread, with one guard at a time.
DisplayStartGuard *g_guard = nullptr;
} // namespace

DisplayStartGuard::DisplayStartGuard() : m_previous(nullptr)
{
    // Set before the handler is installed, because handle() dereferences g_guard without a null
    // check; the destructor undoes the two in reverse order.
    g_guard = this;
    m_previous = qInstallMessageHandler(&DisplayStartGuard::handle);
}

DisplayStartGuard::~DisplayStartGuard()
{
    qInstallMessageHandler(m_previous);
    g_guard = nullptr;
    for (const Held &held : m_held) {
        // The context only borrows these pointers; m_held owns the bytes during the call.
        const QMessageLogContext context(held.file.constData(), held.line, held.function.constData(),
                                         held.category.constData());
        if (m_previous)
            m_previous(held.type, context, held.message);
        else
            qt_message_output(held.type, context, held.message);
    }
}

QString DisplayStartGuard::noDisplayLine(const QString &firstPlatformNote, const QByteArray &display,
                                         const QByteArray &waylandDisplay, const QByteArray &platform)
{
    QString why;
    if (!firstPlatformNote.isEmpty())
        why = firstPlatformNote.trimmed();
    else if (display.isEmpty() && waylandDisplay.isEmpty() && platform.isEmpty())
        why = QStringLiteral("DISPLAY is not set");
    else
        why = QStringLiteral("the platform plugin could not start");
    // The match is case-sensitive: with all three variables empty, "could not connect to display"
    // still gets the suffix, while "DISPLAY is not set" is not doubled.
    if (display.isEmpty() && waylandDisplay.isEmpty() && platform.isEmpty() && !why.contains(u"DISPLAY"))
        why += QStringLiteral(" (DISPLAY is not set)");
    return QStringLiteral("queue-display: no display to show on: %1; start it in the desktop session "
                          "or name a screen with DISPLAY")
        .arg(why);
}

void DisplayStartGuard::handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    DisplayStartGuard *guard = g_guard;
    const QByteArray category(context.category ? context.category : "default");
    if (type == QtFatalMsg) {
        QString note;
        for (const Held &held : guard->m_held)
            if (held.category.startsWith("qt.qpa")) {
                note = held.message;
                break;
            }
        const QString line =
            noDisplayLine(note, qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"), qgetenv("QT_QPA_PLATFORM"));
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
        // Qt would abort once a fatal message's handler returned; _Exit leaves first, running no
        // destructors, so the held notes stay unprinted.
        std::_Exit(1);
    }
    if (category.startsWith("qt.qpa")) {
        guard->m_held.push_back(
            {type, category, QByteArray(context.file), QByteArray(context.function), context.line, message});
        return;
    }
    if (guard->m_previous)
        guard->m_previous(type, context, message);
    else
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}
