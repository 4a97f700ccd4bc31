#pragma once

#include <QLocale>
#include <QStringList>
#include <QUrl>
#include <functional>

class AppContext;
class QQmlApplicationEngine;
class QQuickWindow;
class QScreen;
class QWindow;

// The root of the interface: the one page HospitalScreen in a window with an empty title, the
// toolkit's default light look and the one locale English (United States).
namespace MyApp {

QUrl rootUrl();
QLocale supportedLocale();
// Hands the root, with the model slot above it, to the engine, and shows its window on the
// configured screen, full screen when the configuration asks for it.
void load(QQmlApplicationEngine &engine, AppContext *app);
// The root's window; nullptr before load() or when the root failed to load.
QQuickWindow *window(const QQmlApplicationEngine &engine);

// The index in names of the monitor that key names: a name as xrandr prints it ("HDMI-1", any
// case) or an index ("0", "1"). Empty key: primary. A key that names none: primary, and *problem
// tells why.
int chooseScreenIndex(const QStringList &names, int primary, const QString &key, QString *problem);
// The screen that key names (see chooseScreenIndex); a key that names none is written to the
// diagnostic log.
QScreen *chooseScreen(const QString &key);
// Shows window on screen: full screen, with its geometry set to the screen's as well, so that it
// fills the screen also where no window manager acts on the full-screen request (a bare X
// session); or as a window (at the screen's top left when it is not the primary).
void showWindow(QWindow *window, QScreen *screen, bool fullScreen);
// Keeps a full-screen window filling the screen that key names, from now on: each new size or mode
// of that screen (RandR on X11), a monitor replaced by another (the window goes to the one key
// names, else the primary), a screen added that key names. The video area, laid out as fractions
// of the window, follows with it. (A window that is not full screen stays where the user put it.)
void followScreen(QWindow *window, const QString &key);
// Runs step once on the UI thread, after the window's first frame has been handed to the screen.
void afterFirstFrame(QQuickWindow *window, std::function<void()> step);

} // namespace MyApp
