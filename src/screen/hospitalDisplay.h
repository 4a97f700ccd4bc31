#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "controller/controller.h"
#include "shell/appcontext.h"
class Controller;
class FixedRateTimer;
class SpeechEngine;

// The state of HospitalScreen: the announcement cursor and collected ids, the speech engine with
// its fixed voice settings, and the layout values of the token list. Placed inside the screen; its
// first show runs when the screen is first inserted into a window.
class HospitalScreenState : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppContext *app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(double rowHeight READ rowHeight NOTIFY rowHeightChanged)
    Q_PROPERTY(QString tokenListKey READ tokenListKey CONSTANT)
    Q_PROPERTY(qint64 speakIndex READ speakIndex NOTIFY cycleChanged)
public:
    explicit HospitalScreenState(QQuickItem *parent = nullptr);
    ~HospitalScreenState() override;

    AppContext *app() const { return m_app; }
    void setApp(AppContext *app);

    qint64 speakIndex() const { return m_speakIndex; }
    const QStringList &spokenIds() const { return m_spokenIds; }
    SpeechEngine *tts() const { return m_tts.get(); }
    double speechVolume() const { return m_speechVolume; }
    double speechPitch() const { return m_speechPitch; }
    double rowHeight() const { return m_rowHeight; }
    void setRowHeight(double rowHeight);
    QString tokenListKey() const { return m_tokenListKey; }

    // Read form of the model lookup (no subscription).
    Controller *model() const;

    // Runs once, when the screen is first inserted into the window, before its first frame.
    void firstShow();
    bool hasShown() const { return m_shown; }

    // Timer routine: starts the periodic announcement timer (never stopped) and returns at once.
    void getQueueList();
    bool isTimerStarted() const { return m_timer != nullptr; }
    const FixedRateTimer *timer() const { return m_timer; }
    // One step of the announcement cycle (the timer's callback). Runs to its end without waiting;
    // a malformed entry is reported as an unhandled error.
    void tick();

    // Speaks text with the English ("0") or Arabic ("1") voice and moves the highlight. The task
    // starts at once and runs up to its first engine request; callers hand it to startTask().
    // A failed engine request or an out-of-range setColor ends the sequence with an exception.
    QCoro::Task<> _speak(QString text, QString kind, qint64 index, QString languageFlag);

    // The header's tap: after the refresh delay, reload settings and queue.
    Q_INVOKABLE void onRefreshTapped();
    QCoro::Task<> _onRefresh();

signals:
    void appChanged();
    // The step after the first frame has started the first loads.
    void firstFrameStepRan();
    void rowHeightChanged();
    void cycleChanged();
    void shown();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    QCoro::Task<> tickSteps();
    void afterFirstFrame();
    static QCoro::Task<bool> applySpeechSettings(QPointer<HospitalScreenState> self, QString language);

    QPointer<AppContext> m_app;
    qint64 m_speakIndex = 0;
    QStringList m_spokenIds;
    std::unique_ptr<SpeechEngine> m_tts;
    const double m_speechVolume = 1.0;
    const double m_speechPitch = 0.8;
    double m_rowHeight = 0.0;
    const QString m_tokenListKey;
    bool m_shown = false;
    // Between first show and the step after the first frame: the first loads are still to start.
    bool m_firstLoadsPending = false;
    FixedRateTimer *m_timer = nullptr;
    // The entry a tick stopped on because it was malformed; the next tick passes over it.
    std::optional<qint64> m_malformedIndex;
    nlohmann::ordered_json m_malformedEntry; // a copy: the list may be refilled meanwhile
};
