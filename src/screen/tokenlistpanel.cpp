/*
 * Turns the queue model and the window measures into the token panel: its mode, columns, row
 * height, font, separators and list rows. A changed measure asks for a rebuild; rebuildPart then
 * works out the panel's values, hands model, position count and row height to the rows model, and
 * emits rebuilt last. The rows model drops its cached rows, signals the list, and makes a row only
 * when data first asks for it, so row content comes from the controller as it stands at that read.
 */
#include "screen/tokenlistpanel.h"

#include "controller/controller.h"
#include "controller/jsonreader.h"
#include "platform/fonts.h"
#include "screen/hospitalDisplay.h"
#include "shell/modelslot.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>
#include <limits>

QFont displayFont(const QString &family, double fontSize, int weight, double letterSpacing)
{
    QFont font(family);
    font.setWeight(QFont::Weight(weight));
    font.setStyle(QFont::StyleNormal);
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    if (fontSize >= 1.0 && fontSize == std::floor(fontSize) && fontSize < std::numeric_limits<int>::max()) {
        font.setPixelSize(int(fontSize));
    } else if (fontSize > 0.0) {
        // Pixel sizes are whole numbers in QFont; a fractional size goes through points at the DPI
        // the font engine turns points into pixels with.
        const QScreen *screen = QGuiApplication::primaryScreen();
        // With no screen 96 DPI is assumed: a size of 14.5 pixels then becomes 14.5 * 72 / 96 =
        // 10.875 points.
        const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
        font.setPointSizeF(fontSize * 72.0 / dpi);
    }
    // A size of zero or less keeps the default size; the views hide the texts then (textShown).
    return font;
}

// ---- rows ---------------------------------------------------------------------------------------

TokenRowsModel::TokenRowsModel(QObject *parent) : QAbstractListModel(parent) {}

int TokenRowsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_count;
}

QHash<int, QByteArray> TokenRowsModel::roleNames() const
{
    return {
        {TokenTextRole, "tokenText"}, {RoomTextRole, "roomText"},     {HighlightedRole, "highlighted"},
        {RowHeightRole, "rowHeight"}, {BackgroundRole, "background"}, {TextColorRole, "textColor"},
    };
}

TokenRow TokenRowsModel::rowAt(int i) const
{
    ++m_rowsMade;
    TokenRow row;
    // Odd positions are the zero-height twins of the visible rows, so positions 0, 2 and 4 show
    // while 1, 3 and 5 take no box height.
    row.height = (i % 2 == 1) ? 0.0 : std::max(0.0, m_rowHeight);
    // A token row count of zero makes the panel divide by zero; the list must not be given the
    // infinite height that results.
    if (!std::isfinite(row.height))
        row.height = 0.0;
    if (const Controller *model = m_model.data(); model && i >= 0) {
        const auto &entries = model->announcementList();
        const auto &flags = model->highlightFlags();
        const auto position = std::size_t(i);
        // The flags may be shorter than the entries, so both sizes are checked before either is
        // indexed.
        row.highlighted =
            position < entries.size() && model->isListLoaded() && i < flags.size() && flags.at(i);
        // Positions past the last entry keep empty texts but still get their height and colours,
        // so a short queue leaves blank rows.
        if (position < entries.size()) {
            const AnnouncementEntry &entry = entries[position];
            row.tokenText = jsonreader::textForm(entry, "queue_token");
            row.roomText = jsonreader::textForm(entry, "cab_id").toUpper();
        }
    }
    row.background =
        QColor::fromRgba(row.highlighted ? tokenListColours::highlightedRow : tokenListColours::row);
    row.textColor =
        QColor::fromRgba(row.highlighted ? tokenListColours::highlightedRowText : tokenListColours::rowText);
    return row;
}

// The reference points into m_made: use it before another row is made or rebuild clears the hash.
const TokenRow &TokenRowsModel::cachedRow(int i) const
{
    auto found = m_made.find(i);
    if (found == m_made.end())
        found = m_made.insert(i, rowAt(i));
    return *found;
}

QVariant TokenRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_count)
        return {};
    const TokenRow &row = cachedRow(index.row());
    switch (role) {
    case TokenTextRole:
        return row.tokenText;
    case RoomTextRole:
        return row.roomText;
    case HighlightedRole:
        return row.highlighted;
    case RowHeightRole:
        return row.height;
    case BackgroundRole:
        return row.background;
    case TextColorRole:
        return row.textColor;
    default:
        return {};
    }
}

// Model, height and cache are replaced before any signal, because a view may call data from inside
// the signal. Positions that stay are reported as changed and only the difference is inserted or
// removed: from 6 to 10, rows 0 to 5 change and 6 to 9 are inserted.
void TokenRowsModel::rebuild(const Controller *model, int count, double rowHeight)
{
    m_model = model;
    m_rowHeight = rowHeight;
    m_made.clear();
    count = std::max(0, count);
    if (count > m_count) {
        const int old = m_count;
        if (old > 0)
            emit dataChanged(this->index(0), this->index(old - 1));
        beginInsertRows(QModelIndex(), old, count - 1);
        m_count = count;
        endInsertRows();
    } else if (count < m_count) {
        beginRemoveRows(QModelIndex(), count, m_count - 1);
        // The count changes between the begin and end calls, as QAbstractItemModel requires; the
        // rows left are announced only afterwards, with indexes valid for the new count.
        m_count = count;
        endRemoveRows();
        if (count > 0)
            emit dataChanged(this->index(0), this->index(count - 1));
    } else if (count > 0) {
        emit dataChanged(this->index(0), this->index(count - 1));
    }
}

// ---- panel --------------------------------------------------------------------------------------

TokenListPanelModel::TokenListPanelModel(QObject *parent)
    : ModelSubscription(parent), m_textFont(displayFont(registerDisplayFonts(), 0.0, QFont::Normal, 0.25)),
      m_rows(new TokenRowsModel(this))
{
}

void TokenListPanelModel::setScreenState(HospitalScreenState *state)
{
    if (state == m_screenState)
        return;
    m_screenState = state;
    emit screenStateChanged();
    rebuildIfComplete();
}

// The box widths are computed straight from this value but are notified by rebuilt, so bindings to
// them follow only after the rebuild, not after windowChanged.
void TokenListPanelModel::setWindowWidth(double width)
{
    if (width == m_windowWidth)
        return;
    m_windowWidth = width;
    emit windowChanged();
    rebuildIfComplete();
}

void TokenListPanelModel::setWindowHeight(double height)
{
    if (height == m_windowHeight)
        return;
    m_windowHeight = height;
    emit windowChanged();
    rebuildIfComplete();
}

void TokenListPanelModel::setTopInset(double inset)
{
    if (inset == m_topInset)
        return;
    m_topInset = inset;
    emit windowChanged();
    rebuildIfComplete();
}

void TokenListPanelModel::setDevicePixelRatio(double ratio)
{
    // Written as a negation so that NaN is refused too; rebuildPart divides by the ratio.
    if (ratio == m_devicePixelRatio || !(ratio > 0.0))
        return;
    m_devicePixelRatio = ratio;
    emit windowChanged();
    rebuildIfComplete();
}

// Texts cut with an ellipsis get a whole-pixel width: a fractional width makes the renderer cut a
// text that just fits.
double TokenListPanelModel::tokenTextWidth() const
{
    // At a window width of 1366 the box is 177.58 wide and the text gets 178.
    return std::ceil(tokenBoxWidth());
}
double TokenListPanelModel::roomTextWidth() const
{
    return std::ceil(roomBoxWidth());
}

QString TokenListPanelModel::listKey() const
{
    return m_screenState ? m_screenState->tokenListKey() : QString();
}

void TokenListPanelModel::rebuildPart()
{
    const Controller *model = this->model();
    const std::optional<qint64> tokenRow = model ? model->tokenRow() : std::nullopt;

    // Rows and row height, in both modes.
    const qint64 rows = tokenRow.value_or(3);
    // Without a model, or without a row count in it, three rows are assumed. At height 1000 with
    // no inset, three rows give (1000 - 130) / 3 - 0.5 = 289.5 each.
    m_visibleRows =
        int(std::clamp<qint64>(rows, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    // Computed once per making of the panel; every row of this making reads it.
    m_rowHeight = (m_windowHeight - m_topInset - 0.13 * m_windowHeight) / double(rows) - 0.5;

    // No model counts as loading, which also keeps the list empty.
    m_loading = model ? model->isLoading() : true;
    m_showTokenColumn = model && model->showToken() == 1;
    const double fontSize = model ? model->fontSize() : 0.0;
    if (fontSize != m_fontSize || revision() == 0) {
        m_fontSize = fontSize;
        m_textFont = displayFont(registerDisplayFonts(), m_fontSize, QFont::Normal, 0.25);
    }

    // 2 x tokenRow positions; a count below zero gives an empty list, a huge one stops at the
    // largest list the view can hold.
    const qint64 count =
        std::clamp<qint64>(2 * std::clamp<qint64>(rows, 0, std::numeric_limits<int>::max() / 2), 0,
                           std::numeric_limits<int>::max() - 1);
    // Three visible rows give six positions. While loading, the null model and zero count remove
    // the rows of the previous making.
    m_rows->rebuild(m_loading ? nullptr : model, m_loading ? 0 : int(count), m_rowHeight);

    // Visible row k takes rowHeight + 1 (its box and margins, and the margins of its zero-height twin):
    // the gap after its box spans one logical pixel from k (rowHeight + 1) + 0.25 + rowHeight. The
    // separator covers the device pixels whose centres lie in it.
    m_separatorOffsets.clear();
    const double ratio = m_devicePixelRatio;
    const double listTop = m_topInset + headerHeight();
    const double listHeight = m_windowHeight - m_topInset - headerHeight();
    // At least one device pixel, even at a ratio below 0.5. A ratio of 1.5 rounds to 2 device
    // pixels, which is 1.33 logical ones.
    const int thickness = std::max(1, int(std::lround(ratio)));
    m_separatorThickness = thickness / ratio;
    if (!m_loading && m_rowHeight >= 1.0 && std::isfinite(m_rowHeight)) {
        // Stops one short of the row count, since no separator follows the last row.
        for (qint64 k = 0; k + 1 < rows; ++k) {
            const double gap = double(k) * (m_rowHeight + 1.0) + 0.25 + m_rowHeight;
            if (gap >= listHeight)
                break;
            // Pixel p has its centre at p + 0.5, hence the half taken off before rounding up. With
            // height 1000, no inset, three rows and ratio 1, the first gap starts at 130 + 289.75
            // = 419.75; ceil(419.25) gives pixel 420, an offset of 290 in the list.
            const double firstPixel = std::ceil((listTop + gap) * ratio - 0.5);
            m_separatorOffsets << firstPixel / ratio - listTop;
        }
    }

    // Comes last, so that bindings reading several properties see values of the same making.
    emit rebuilt();
}
