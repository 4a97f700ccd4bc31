#include "platform/openinghours.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>
#include <algorithm>
#include <array>

namespace {

constexpr std::array<const char *, 7> kDays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<const char *, 7> kFullDays{"monday", "tuesday",  "wednesday", "thursday",
                                                "friday", "saturday", "sunday"};

// 1..7, or 0 for a word that is not a day.
int dayNumber(const QString &word)
{
    const QString lower = word.toLower();
    for (int i = 0; i < 7; ++i)
        if (lower == QLatin1String(kDays[size_t(i)]) || lower == QLatin1String(kFullDays[size_t(i)]))
            return i + 1;
    return 0;
}

// Minutes since midnight of "H:MM" or "HH:MM" (24:00 only where allowEnd), or -1.
int minuteOf(const QString &text, bool allowEnd)
{
    static const QRegularExpression form(QStringLiteral("^(\\d{1,2}):(\\d{2})$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return -1;
    const int hours = match.captured(1).toInt();
    const int minutes = match.captured(2).toInt();
    if (minutes > 59)
        return -1;
    // Tested before the check of the hours, which would refuse 24; the result, 1440, is the
    // exclusive end of a day. 24:30 falls through and is refused.
    if (hours == 24 && minutes == 0 && allowEnd)
        return 24 * 60;
    if (hours > 23)
        return -1;
    return hours * 60 + minutes;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Returns false whatever happens, so that a caller can report and fail in one statement; error may
// be null.
bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

bool parseDays(const QString &text, std::vector<int> &days, QString *error)
{
    for (const QString &part : text.split(QLatin1Char(','))) {
        const QStringList ends = part.trimmed().split(QLatin1Char('-'));
        // More than one hyphen, as in "Mon-Wed-Fri", gives 0 and so the error below; a single day
        // becomes a range that ends where it starts.
        const int first = ends.size() <= 2 ? dayNumber(ends.first().trimmed()) : 0;
        const int last = ends.size() == 2 ? dayNumber(ends.last().trimmed()) : first;
        if (first == 0 || last == 0)
            return fail(error, quoted(part.trimmed()) +
                                   QStringLiteral(" is not a day or a range of days (Mon, Tue, Wed, "
                                                  "Thu, Fri, Sat, Sun; e.g. Mon-Fri)"));
        // Goes forward round the week: Fri-Mon pushes 5, 6, 7, then 7 % 7 + 1 = 1 and stops. The
        // test comes after the push so that a single day is pushed once.
        for (int day = first;; day = day % 7 + 1) {
            days.push_back(day);
            if (day == last)
                break;
        }
    }
    return true;
}

} // namespace

std::optional<OpeningHours> OpeningHours::parse(const QString &text, QString *error)
{
    OpeningHours hours;
    hours.m_text = text.simplified();
    for (const QString &rawEntry : text.split(QLatin1Char(';'))) {
        const QString entry = rawEntry.simplified();
        // A ';' at the end leaves an empty entry, which is no error.
        if (entry.isEmpty())
            continue;
        // Days and hours are separated by a space; an entry that starts with a digit is hours only.
        std::vector<int> days;
        QString times = entry;
        if (!entry.front().isDigit()) {
            // Spaces inside the list of days ("Mon, Wed") belong to it: the hours start at the first digit.
            const qsizetype firstDigit = entry.indexOf(QRegularExpression(QStringLiteral("\\d")));
            const QString dayText = (firstDigit < 0 ? entry : entry.left(firstDigit)).trimmed();
            if (!parseDays(dayText, days, error)) {
                if (error)
                    *error = QStringLiteral("at %1: %2").arg(quoted(entry), *error);
                return std::nullopt;
            }
            if (firstDigit < 0) {
                fail(error, QStringLiteral("at %1: no hours after the days (e.g. %2 08:00-13:00)")
                                .arg(quoted(entry), dayText));
                return std::nullopt;
            }
            times = entry.mid(firstDigit);
        } else {
            days = {1, 2, 3, 4, 5, 6, 7};
        }
        for (const QString &rawSpan : times.split(QLatin1Char(','))) {
            // Spaces around the hyphen are dropped, so "08:00 - 13:00" is accepted too.
            const QString span = rawSpan.simplified().remove(QLatin1Char(' '));
            const QStringList ends = span.split(QLatin1Char('-'));
            const int start = ends.size() == 2 ? minuteOf(ends[0], false) : -1;
            const int end = ends.size() == 2 ? minuteOf(ends[1], true) : -1;
            if (start < 0 || end < 0) {
                fail(error, QStringLiteral("at %1: %2 is not a span of hours (HH:MM-HH:MM, e.g. "
                                           "07:30-19:00; 24:00 for midnight at the end)")
                                .arg(quoted(entry), quoted(span)));
                return std::nullopt;
            }
            // Equal ends would otherwise take the branch for spans past midnight below and count
            // as open for 24 hours.
            if (start == end) {
                fail(error,
                     QStringLiteral("at %1: %2 starts where it ends").arg(quoted(entry), quoted(span)));
                return std::nullopt;
            }
            for (int day : days) {
                if (start < end) {
                    hours.m_spans.push_back({day, start, end});
                } else { // past midnight: the rest of this day and the start of the next
                    // Fri 20:00-02:00 becomes day 5 from 1200 to 1440 and day 6 from 0 to 120. An
                    // end of 00:00 needs no second part, as it would be empty.
                    hours.m_spans.push_back({day, start, 24 * 60});
                    if (end > 0)
                        hours.m_spans.push_back({day % 7 + 1, 0, end});
                }
            }
        }
    }
    return hours;
}

bool OpeningHours::isOpen(const QDateTime &localTime) const
{
    if (m_spans.empty())
        return true;
    const int day = localTime.date().dayOfWeek();
    const QTime time = localTime.time();
    // Seconds are dropped: 18:59:59 is minute 1139, still inside a span that ends at 1140.
    const int minute = time.hour() * 60 + time.minute();
    return std::any_of(m_spans.begin(), m_spans.end(), [&](const Span &span) {
        return span.dayOfWeek == day && span.startMinute <= minute && minute < span.endMinute;
    });
}

QDateTime OpeningHours::nextChange(const QDateTime &from) const
{
    if (m_spans.empty() || !from.isValid())
        return {};
    // The switch reads the local time of each moment (isOpen), so the state changes only at a
    // moment whose local time is a span's edge, or where the local time jumps (a change to or from
    // daylight saving time). Between two such jumps the offset from UTC is constant: each edge of
    // each day is one instant there, when that local time occurs in it at all. A local time in the
    // spring gap occurs at no instant (the switch happens at the jump), one in the autumn's
    // repeated hour at two.
    const QTimeZone zone = from.timeSpec() == Qt::TimeZone        ? from.timeZone()
                           : from.timeSpec() == Qt::UTC           ? QTimeZone::utc()
                           : from.timeSpec() == Qt::OffsetFromUTC ? QTimeZone(from.offsetFromUtc())
                                                                  : QTimeZone::systemTimeZone();
    const QDateTime start = from.toUTC();
    const QDateTime end = start.addDays(9);
    struct Segment
    {
        QDateTime begin; // UTC
        int offsetSeconds;
    };
    std::vector<Segment> segments{{start, zone.offsetFromUtc(start)}};
    for (const QTimeZone::OffsetData &transition : zone.transitions(start, end))
        if (transition.atUtc > start)
            segments.push_back({transition.atUtc, transition.offsetFromUtc});

    std::vector<QDateTime> moments; // UTC
    for (size_t i = 0; i < segments.size(); ++i) {
        const QDateTime begin = segments[i].begin;
        const QDateTime finish = i + 1 < segments.size() ? segments[i + 1].begin : end;
        const int offset = segments[i].offsetSeconds;
        if (i > 0)
            moments.push_back(begin);
        const QDate first = begin.addSecs(offset).date();
        const QDate last = finish.addSecs(offset).date();
        for (QDate date = first; date <= last; date = date.addDays(1)) {
            for (const Span &span : m_spans) {
                if (span.dayOfWeek != date.dayOfWeek())
                    continue;
                for (int minute : {span.startMinute, span.endMinute}) {
                    // The local time as if it were UTC, less the offset: the instant.
                    const QDateTime instant =
                        QDateTime(date, QTime(0, 0), Qt::UTC).addSecs(qint64(minute) * 60 - offset);
                    if (instant > start && instant >= begin && instant < finish)
                        moments.push_back(instant);
                }
            }
        }
    }
    std::sort(moments.begin(), moments.end());
    const bool openNow = isOpen(from);
    for (const QDateTime &moment : moments) {
        const QDateTime local =
            from.timeSpec() == Qt::LocalTime ? moment.toLocalTime() : moment.toTimeZone(zone);
        if (isOpen(local) != openNow)
            return local;
    }
    return {};
}
