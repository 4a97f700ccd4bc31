#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>

#include "screen/announcementcycle.h"
#include "shell/appcontext.h"
class Controller;
class FixedRateTimer;
class SpeechEngine;
class SpeechSequence;

// The state of HospitalScreen, placed inside the screen. It owns the announcement cycle (cursor and
// collected ids), the speech sequence with the screen's speech engine and its fixed voice settings,
// and the identity key of the token list. Its own work is the screen's first show, the step after
// the first frame and the header's tap; the entry points of the cycle and the speech forward to the
// parts that do them.
class HospitalScreenState : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppContext *app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(QString tokenListKey READ tokenListKey CONSTANT)
public:
    explicit HospitalScreenState(QQuickItem *parent = nullptr);
    ~HospitalScreenState() override;

    AppContext *app() const { return m_app; }
    void setApp(AppContext *app);

    qint64 speakIndex() const { return m_cycle.speakIndex(); }
    const AnnouncementCycle &cycle() const { return m_cycle; }
    // The options of the screen's own work: the walk, the voice, the welcome, the settings refresh.
    // Set before the first show (a test may set them again later).
    void setOptions(const AnnouncementOptions &options);
    const AnnouncementOptions &options() const { return m_options; }
    void setCycleOptions(const CycleOptions &options);
    // Seconds since the last successful queue load (the load health's); nothing before the first.
    std::optional<double> queueListAge() const;
    const QStringList &spokenIds() const { return m_cycle.spokenIds(); }
    SpeechEngine *tts() const;
    double speechVolume() const;
    double speechPitch() const;
    QString tokenListKey() const { return m_tokenListKey; }

    // Read form of the model lookup (no subscription).
    Controller *model() const;
    // Whether the display is asleep now (the context's DisplaySleep).
    bool asleep() const;

    // Runs once, when the screen is first inserted into the window, before its first frame.
    void firstShow();
    bool hasShown() const { return m_shown; }

    // Timer routine: starts the periodic announcement timer (never stopped) and returns at once.
    void getQueueList();
    bool isTimerStarted() const { return m_timer != nullptr; }
    const FixedRateTimer *timer() const { return m_timer; }
    // The timer's callback: one step of the announcement cycle, after starting again a first load
    // that failed. Runs to its end without waiting; a malformed entry is reported as an unhandled error.
    void tick();

    // Speaks text with the English ("0") or Arabic ("1") voice and moves the highlight. The task
    // starts at once and runs up to its first engine request; callers hand it to startTask().
    // A failed engine request or an out-of-range setColor ends the sequence with an exception.
    // While the display is asleep (outside its opening hours) it speaks nothing and ends at once.
    QCoro::Task<> _speak(QString text, QString kind, qint64 index, QString languageFlag);

    // The header's tap: after the refresh delay, reload settings and queue.
    Q_INVOKABLE void onRefreshTapped();
    QCoro::Task<> _onRefresh();

signals:
    void appChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void afterFirstFrame();
    // Starts the settings refresh timer when the options ask for one.
    void startSettingsRefresh();
    void refreshSettings();
    // A settings load while the model is still loading, a queue load while no list has loaded,
    // each only when none of its kind is under way.
    void startFailedFirstLoadsAgain(Controller *controller);
    QCoro::Task<> refreshSteps();

    QPointer<AppContext> m_app;
    const QString m_tokenListKey;
    bool m_shown = false;
    // Between first show and the step after the first frame: the first loads are still to start.
    bool m_firstLoadsPending = false;
    FixedRateTimer *m_timer = nullptr;
    AnnouncementOptions m_options;
    QTimer *m_settingsRefresh = nullptr;
    AnnouncementCycle m_cycle;
    // Declared last, so taken down first: a sequence waiting for the engine then ends quietly.
    std::unique_ptr<SpeechSequence> m_speech;
};
