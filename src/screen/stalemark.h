#pragma once

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "net/loadhealth.h"

class AppContext;

// The mark of an old list: once no queue load has succeeded for longer than afterSeconds (since the
// last one that did), the token list's header tells the waiting room, in English and in Arabic, that
// the list may be out of date, in place of its column headings; the rows and their tokens stay as
// they are. The mark goes at the next successful queue load. Never shown before a first queue load
// has succeeded, nor when afterSeconds is 0.
class StaleMarkModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppContext *app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(int afterSeconds READ afterSeconds WRITE setAfterSeconds NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString englishText READ englishText CONSTANT)
    Q_PROPERTY(QString arabicText READ arabicText CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor textColor READ textColor CONSTANT)
public:
    explicit StaleMarkModel(QObject *parent = nullptr);
    ~StaleMarkModel() override;

    AppContext *app() const { return m_app; }
    void setApp(AppContext *app);
    int afterSeconds() const { return m_afterSeconds; }
    void setAfterSeconds(int seconds);

    bool shown() const { return m_shown; }
    QString englishText() const { return QStringLiteral("This list may be out of date"); }
    QString arabicText() const { return QStringLiteral("قد تكون هذه القائمة غير محدّثة"); }
    QColor background() const { return QColor::fromRgba(0xFFFFC107); } // amber
    QColor textColor() const { return QColor::fromRgba(0xFF212121); }

    // Whether a queue whose load health is queue is shown as old at now.
    static bool staleAt(const LoadHealth::State &queue, const QDateTime &now, int afterSeconds);

    // Works the mark out again from the load health and the clock.
    void update();

signals:
    void appChanged();
    void changed();

private:
    QPointer<AppContext> m_app;
    int m_afterSeconds = 120;
    QTimer m_due; // when the list held becomes old
    bool m_shown = false;
};
