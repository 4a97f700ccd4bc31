#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "shell/modelsubscription.h"

class Controller;

// The right panel of the queue screen: the branch name (or the chasing-dots animation while the
// settings load) in a header 0.13 x H high, above the video area 0.7 x H high. Made again on every
// coalesced model notification and every layout.
class BranchHeaderModel : public ModelSubscription
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double windowHeight READ windowHeight WRITE setWindowHeight NOTIFY windowChanged)

    Q_PROPERTY(bool loading READ loading NOTIFY rebuilt)
    Q_PROPERTY(QString branchName READ branchName NOTIFY rebuilt)
    Q_PROPERTY(QFont nameFont READ nameFont NOTIFY rebuilt)
    Q_PROPERTY(bool nameShown READ nameShown NOTIFY rebuilt)
    Q_PROPERTY(double headerHeight READ headerHeight NOTIFY windowChanged)
    Q_PROPERTY(double headerMargin READ headerMargin CONSTANT)
    Q_PROPERTY(double videoHeight READ videoHeight NOTIFY windowChanged)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor nameColor READ nameColor CONSTANT)
    Q_PROPERTY(QColor spinnerColor READ spinnerColor CONSTANT)
    Q_PROPERTY(double spinnerSize READ spinnerSize CONSTANT)
    Q_PROPERTY(int spinnerCycleMs READ spinnerCycleMs CONSTANT)
public:
    explicit BranchHeaderModel(QObject *parent = nullptr);

    double windowHeight() const { return m_windowHeight; }
    void setWindowHeight(double height);

    // The animation shows while a settings load is under way, and also when there is no settings
    // record to name the branch from (overlapping loads can leave the list empty).
    bool loading() const { return m_loading; }
    QString branchName() const { return m_branchName; }
    QFont nameFont() const { return m_nameFont; }
    bool nameShown() const { return m_fontSize > 0.0; }
    double headerHeight() const { return 0.13 * m_windowHeight; }
    double headerMargin() const { return 8.0; }
    double videoHeight() const { return 0.7 * m_windowHeight; }
    QColor background() const { return QColor::fromRgba(0xFF252525); }
    QColor nameColor() const { return QColor::fromRgba(0xFFFFFFFF); }
    QColor spinnerColor() const { return QColor::fromRgba(0xFF000000); }
    double spinnerSize() const { return 50.0; }
    int spinnerCycleMs() const { return 2000; }

    static QString defaultBranchName() { return QStringLiteral("Velmora"); }

signals:
    void windowChanged();
    void rebuilt();

protected:
    void rebuildPart() override;

private:
    double m_windowHeight = 0.0;

    bool m_loading = true;
    QString m_branchName;
    double m_fontSize = -1.0;
    QFont m_nameFont;
};
