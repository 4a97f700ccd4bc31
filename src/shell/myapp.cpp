/*
 * Loads the root page, puts its window on the configured monitor and, in full screen, keeps it
 * there. load() sets the locale, the image provider and the initial properties before the engine
 * loads the page, then chooses the screen, shows the window and starts the follower. The first
 * choice and the later ones both go through chooseScreenIndex(), so the key means the same at the
 * start and after a monitor change.
 */
#include "shell/myapp.h"

#include "platform/diaglog.h"
#include "shell/appcontext.h"
#include "video/cache/stillimage.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QVariantMap>
#include <utility>

namespace MyApp {

QUrl rootUrl()
{
    return QUrl(QStringLiteral("qrc:/qt/qml/QueueDisplay/screen/qml/MyApp.qml"));
}

QLocale supportedLocale()
{
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

void load(QQmlApplicationEngine &engine, AppContext *app)
{
    QLocale::setDefault(supportedLocale());
    // The engine takes ownership of the provider, so nothing here deletes it.
    engine.addImageProvider(QLatin1String(stillimage::Provider::name), new stillimage::Provider);
    // Initial properties count only for a root created after they are set, so this has to come
    // before load().
    engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(app)}});
    engine.load(rootUrl());
    if (QQuickWindow *root = window(engine)) {
        const auto &options = app->options().window;
        showWindow(root, chooseScreen(options.screen), options.fullScreen);
        if (options.fullScreen)
            followScreen(root, options.screen);
    }
}

QQuickWindow *window(const QQmlApplicationEngine &engine)
{
    const QList<QObject *> roots = engine.rootObjects();
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
}

int chooseScreenIndex(const QStringList &names, int primary, const QString &key, QString *problem)
{
    const QString wanted = key.trimmed();
    // primary is handed back unchecked. It is -1 when the caller's indexOf() found no primary
    // screen, which is why the callers test the range of the result.
    if (wanted.isEmpty() || names.isEmpty())
        return primary;
    // Names are tried before indexes, so a monitor whose name is a number wins over a position.
    // With HDMI-1 and DP-1, the key "dp-1" gives 1, "0" gives 0, and "2" is out of range and ends
    // at the primary with a problem text.
    for (int i = 0; i < names.size(); ++i)
        if (names[i].compare(wanted, Qt::CaseInsensitive) == 0)
            return i;
    bool isNumber = false;
    const int index = wanted.toInt(&isNumber);
    if (isNumber && index >= 0 && index < names.size())
        return index;
    if (problem)
        *problem = QStringLiteral("no monitor %1 (there %2: %3)")
                       .arg(wanted, names.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"),
                            names.join(QStringLiteral(", ")));
    return primary;
}

QScreen *chooseScreen(const QString &key)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    QScreen *primary = QGuiApplication::primaryScreen();
    QStringList names;
    for (QScreen *screen : screens)
        names << screen->name();
    QString problem;
    const int index = chooseScreenIndex(names, int(screens.indexOf(primary)), key, &problem);
    QScreen *chosen = index >= 0 && index < screens.size() ? screens[index] : primary;
    if (!problem.isEmpty())
        qCWarning(lcScreen).noquote() << "screen:" << problem << "- the primary"
                                      << (primary ? primary->name() : QString()) << "is used";
    return chosen;
}

void showWindow(QWindow *window, QScreen *screen, bool fullScreen)
{
    if (screen && window->screen() != screen)
        window->setScreen(screen);
    // Without a screen there is no geometry to set, so a full-screen request then rests on
    // showFullScreen() alone.
    if (!fullScreen || !screen) {
        // Screen positions are coordinates of the whole desktop: a monitor to the right of one
        // 1920 wide starts at x 1920, so its own top left has to be asked for.
        if (screen && screen != QGuiApplication::primaryScreen())
            window->setPosition(screen->availableGeometry().topLeft());
        if (fullScreen)
            window->showFullScreen();
        else
            window->show();
        return;
    }
    window->setGeometry(screen->geometry());
    window->showFullScreen();
}

namespace {

// The follower of followScreen(): changes come in bursts (a mode change moves the screen's
// geometry, then its available geometry; a monitor replaced is a screen removed and one added), so
// it looks once they have settled, a moment later.
class ScreenFollower : public QObject
{
public:
    // The window is the parent, so the follower is deleted with it and m_window can be a plain
    // pointer.
    ScreenFollower(QWindow *window, QString key) : QObject(window), m_window(window), m_key(std::move(key))
    {
        m_settle.setSingleShot(true);
        m_settle.setInterval(100);
        connect(&m_settle, &QTimer::timeout, this, &ScreenFollower::follow);
        // Each signal restarts the timer: changes at 0, 40 and 90 ms give one follow() at about
        // 190 ms.
        auto later = [this] { m_settle.start(); };
        connect(qGuiApp, &QGuiApplication::screenAdded, this, later);
        connect(qGuiApp, &QGuiApplication::screenRemoved, this, later);
        connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, later);
        // The geometry connection belongs to one screen, so it has to move along when the window
        // changes screens.
        connect(window, &QWindow::screenChanged, this, [this, later] {
            watch(m_window->screen());
            later();
        });
        watch(window->screen());
    }

private:
    void watch(QScreen *screen)
    {
        // The old screen is let go first, otherwise its changes would go on starting the timer.
        // With a null screen no geometry is watched until the next screenChanged.
        disconnect(m_screenChange);
        if (screen)
            m_screenChange = connect(screen, &QScreen::geometryChanged, this, [this] { m_settle.start(); });
    }
    void follow()
    {
        const QList<QScreen *> screens = QGuiApplication::screens();
        QStringList names;
        for (QScreen *screen : screens)
            names << screen->name();
        // The key is looked up anew each time, so the window returns to a named monitor that comes
        // back. An index key means the position in the present list, which may be another monitor
        // than before. No problem text is asked for, so a missing monitor is not logged at each
        // change.
        const int index =
            chooseScreenIndex(names, int(screens.indexOf(QGuiApplication::primaryScreen())), m_key, nullptr);
        QScreen *target = index >= 0 && index < screens.size() ? screens[index] : nullptr;
        // With no screen to go to, the window stays as it is; a screen added later starts the next
        // look.
        if (!target)
            return;
        const QRect geometry = target->geometry();
        // The move below can itself emit screenChanged and start the timer again; this test ends
        // that second look once the window fills its target.
        if (m_window->screen() == target && m_window->geometry() == geometry)
            return;
        qCInfo(lcScreen).noquote() << QStringLiteral("screen: the window follows %1, now %2x%3 at %4,%5")
                                          .arg(target->name())
                                          .arg(geometry.width())
                                          .arg(geometry.height())
                                          .arg(geometry.x())
                                          .arg(geometry.y());
        if (m_window->screen() != target)
            m_window->setScreen(target);
        m_window->setGeometry(geometry);
        m_window->showFullScreen();
    }

    QWindow *m_window;
    QString m_key;
    QTimer m_settle;
    QMetaObject::Connection m_screenChange;
};

} // namespace

void followScreen(QWindow *window, const QString &key)
{
    new ScreenFollower(window, key);
}

void afterFirstFrame(QQuickWindow *window, std::function<void()> step)
{
    // frameSwapped comes from the render thread where there is one: the context object puts the
    // step on the UI thread, and the single-shot connection is gone at the first emission.
    QObject::connect(window, &QQuickWindow::frameSwapped, window, std::move(step),
                     Qt::ConnectionType(Qt::AutoConnection | Qt::SingleShotConnection));
}

} // namespace MyApp
