#pragma once

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "net/loadhealth.h"
#include "shell/modelsubscription.h"

class AppContext;

// The status line of the screen: while the settings or the queue have failed for longer than
// statusAfterSeconds, one plain-text line for each, with the address tried, what is wrong and since
// when ("Settings: http://10.0.0.5/API/initialize.php - connection refused, since 14:02:31"). It
// goes when a load of that kind succeeds. While the token list shows its loading animation the line
// stands under it; otherwise (the settings are in but the queue fails) below the video.
class StatusLineModel : public ModelSubscription
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppContext *app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool underSpinner READ underSpinner NOTIFY changed)
    Q_PROPERTY(bool belowVideo READ belowVideo NOTIFY changed)
    Q_PROPERTY(QColor colorOnLight READ colorOnLight CONSTANT)
    Q_PROPERTY(QColor colorOnDark READ colorOnDark CONSTANT)
    Q_PROPERTY(double pixelSize READ pixelSize CONSTANT)
    Q_PROPERTY(double margin READ margin CONSTANT)
public:
    explicit StatusLineModel(QObject *parent = nullptr);
    ~StatusLineModel() override;

    AppContext *app() const { return m_app; }
    void setApp(AppContext *app);

    QString text() const { return m_text; }
    bool shown() const { return !m_text.isEmpty(); }
    bool underSpinner() const { return shown() && m_loading; }
    bool belowVideo() const { return shown() && !m_loading; }
    QColor colorOnLight() const { return QColor::fromRgba(0xFF424242); }
    QColor colorOnDark() const { return QColor::fromRgba(0xFFBDBDBD); }
    double pixelSize() const { return 14.0; }
    double margin() const { return 12.0; }

    // The line of one load that has failed since `since`, as the screen shows it at `now`.
    static QString lineFor(LoadHealth::Load load, const LoadHealth::State &state, const QDateTime &now);

    // Works the text out again from the load health and the clock.
    void update();

signals:
    void appChanged();
    void changed();

protected:
    void rebuildPart() override;

private:
    QPointer<AppContext> m_app;
    QTimer m_due; // when a failure that is not shown yet becomes due
    QString m_text;
    bool m_loading = true;
};
