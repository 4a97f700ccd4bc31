#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <nlohmann/json.hpp>
#include <optional>

#include "screen/hospitalDisplay.h"
#include "shell/modelsubscription.h"

class Controller;

// The colours of the token list, ARGB.
namespace tokenListColours {
inline constexpr QRgb header = 0xFF252525;
inline constexpr QRgb headerText = 0xFFFFFFFF;
inline constexpr QRgb row = 0xFFFFFFFF;
inline constexpr QRgb rowText = 0xFF2196F3;
inline constexpr QRgb highlightedRow = 0xFF2196F3;
inline constexpr QRgb highlightedRowText = 0xFFFFFFFF;
inline constexpr QRgb spinner = 0xFF000000;
} // namespace tokenListColours

// The text style shared by the token list and the branch header: the given family and weight at
// fontSize logical pixels. A size of zero or less (before any settings) draws nothing.
QFont displayFont(const QString &family, double fontSize, int weight, double letterSpacing);

// One row of the token list, as the row maker makes it for position i.
struct TokenRow
{
    QString tokenText;
    QString roomText;
    bool highlighted = false;
    double height = 0.0;
    QColor background;
    QColor textColor;
};

// The rows of the token list. Each row is made on demand, when the list asks for position i, from
// the model as it stands; the panel tells the list to ask again after every rebuild.
class TokenRowsModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the token list panel")
public:
    enum Role {
        TokenTextRole = Qt::UserRole + 1,
        RoomTextRole,
        HighlightedRole,
        RowHeightRole,
        BackgroundRole,
        TextColorRole,
    };

    explicit TokenRowsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row maker: the row at position i of the list.
    TokenRow rowAt(int i) const;

    // Puts a new making of the panel in place: the model to read, the number of positions and
    // the height of an even row. Rows in view are asked for again.
    void rebuild(const Controller *model, int count, double rowHeight);

    // How many times a row was made (the benchmark reads it).
    qint64 rowsMade() const { return m_rowsMade; }

private:
    // The row for position i, made at the first read after a rebuild and kept until the next.
    const TokenRow &cachedRow(int i) const;

    QPointer<const Controller> m_model;
    mutable QHash<int, TokenRow> m_made;
    int m_count = 0;
    double m_rowHeight = 0.0;
    mutable qint64 m_rowsMade = 0;
};

// The left panel of the queue screen, made from the model and the window measures W, H, T on every
// coalesced model notification and every layout. It decides the mode, the header, the columns and
// the row height, and hands the rows to the list.
class TokenListPanelModel : public ModelSubscription
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        HospitalScreenState *screenState READ screenState WRITE setScreenState NOTIFY screenStateChanged)
    Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY windowChanged)
    Q_PROPERTY(double windowHeight READ windowHeight WRITE setWindowHeight NOTIFY windowChanged)
    Q_PROPERTY(double topInset READ topInset WRITE setTopInset NOTIFY windowChanged)
    Q_PROPERTY(double devicePixelRatio READ devicePixelRatio WRITE setDevicePixelRatio NOTIFY windowChanged)

    Q_PROPERTY(bool loading READ loading NOTIFY rebuilt)
    Q_PROPERTY(int visibleRows READ visibleRows NOTIFY rebuilt)
    Q_PROPERTY(double rowHeight READ rowHeight NOTIFY rebuilt)
    Q_PROPERTY(double headerHeight READ headerHeight NOTIFY rebuilt)
    Q_PROPERTY(bool showTokenColumn READ showTokenColumn NOTIFY rebuilt)
    Q_PROPERTY(double tokenBoxWidth READ tokenBoxWidth NOTIFY rebuilt)
    Q_PROPERTY(double roomBoxWidth READ roomBoxWidth NOTIFY rebuilt)
    Q_PROPERTY(double tokenTextWidth READ tokenTextWidth NOTIFY rebuilt)
    Q_PROPERTY(double roomTextWidth READ roomTextWidth NOTIFY rebuilt)
    Q_PROPERTY(QFont textFont READ textFont NOTIFY rebuilt)
    Q_PROPERTY(bool textShown READ textShown NOTIFY rebuilt)
    Q_PROPERTY(QColor headerColor READ headerColor CONSTANT)
    Q_PROPERTY(QColor headerTextColor READ headerTextColor CONSTANT)
    Q_PROPERTY(QColor spinnerColor READ spinnerColor CONSTANT)
    Q_PROPERTY(double spinnerSize READ spinnerSize CONSTANT)
    Q_PROPERTY(int spinnerCycleMs READ spinnerCycleMs CONSTANT)
    Q_PROPERTY(double rowMargin READ rowMargin CONSTANT)
    Q_PROPERTY(QString tokenHeading READ tokenHeading CONSTANT)
    Q_PROPERTY(QString roomHeading READ roomHeading CONSTANT)
    Q_PROPERTY(QString listKey READ listKey NOTIFY screenStateChanged)
    Q_PROPERTY(TokenRowsModel *rows READ rows CONSTANT)
    Q_PROPERTY(QList<qreal> separatorOffsets READ separatorOffsets NOTIFY rebuilt)
    Q_PROPERTY(double separatorThickness READ separatorThickness NOTIFY rebuilt)
    Q_PROPERTY(QColor separatorColor READ separatorColor CONSTANT)
public:
    explicit TokenListPanelModel(QObject *parent = nullptr);

    HospitalScreenState *screenState() const { return m_screenState; }
    void setScreenState(HospitalScreenState *state);
    double windowWidth() const { return m_windowWidth; }
    void setWindowWidth(double width);
    double windowHeight() const { return m_windowHeight; }
    void setWindowHeight(double height);
    double topInset() const { return m_topInset; }
    void setTopInset(double inset);
    double devicePixelRatio() const { return m_devicePixelRatio; }
    void setDevicePixelRatio(double ratio);

    bool loading() const { return m_loading; }
    int visibleRows() const { return m_visibleRows; }
    // The height of one visible row: the panel's own, computed at each making; its rows read it.
    double rowHeight() const { return m_rowHeight; }
    double headerHeight() const { return 0.13 * m_windowHeight; }
    bool showTokenColumn() const { return m_showTokenColumn; }
    double tokenBoxWidth() const { return 0.13 * m_windowWidth; }
    double roomBoxWidth() const { return 0.16 * m_windowWidth; }
    double tokenTextWidth() const;
    double roomTextWidth() const;
    QFont textFont() const { return m_textFont; }
    bool textShown() const { return m_fontSize > 0.0; }
    QColor headerColor() const { return QColor::fromRgba(tokenListColours::header); }
    QColor headerTextColor() const { return QColor::fromRgba(tokenListColours::headerText); }
    QColor spinnerColor() const { return QColor::fromRgba(tokenListColours::spinner); }
    double spinnerSize() const { return 50.0; }
    int spinnerCycleMs() const { return 1200; }
    double rowMargin() const { return 0.25; }
    QString tokenHeading() const { return QStringLiteral("Token"); }
    QString roomHeading() const { return QStringLiteral("Room No"); }
    QString listKey() const;
    TokenRowsModel *rows() const { return m_rows; }
    // The thin gaps between two visible rows, drawn over the rows on whole device pixels so that every
    // scene renderer shows each of them (a gap of one logical pixel at a fractional place may be
    // painted over by the rows on both sides): their tops in the list's coordinates, and their
    // thickness, one logical pixel rounded to device pixels.
    QList<qreal> separatorOffsets() const { return m_separatorOffsets; }
    double separatorThickness() const { return m_separatorThickness; }
    QColor separatorColor() const { return QColor::fromRgba(0xFFEEEEEE); }

signals:
    void screenStateChanged();
    void windowChanged();
    void rebuilt();

protected:
    // Makes the panel from the model and the window measures.
    void rebuildPart() override;

private:
    QPointer<HospitalScreenState> m_screenState;
    double m_windowWidth = 0.0;
    double m_windowHeight = 0.0;
    double m_topInset = 0.0;
    double m_devicePixelRatio = 1.0;

    bool m_loading = true;
    int m_visibleRows = 3;
    double m_rowHeight = 0.0;
    bool m_showTokenColumn = false;
    double m_fontSize = 0.0;
    QFont m_textFont;
    TokenRowsModel *m_rows;
    QList<qreal> m_separatorOffsets;
    double m_separatorThickness = 1.0;
};
