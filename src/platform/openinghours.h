#pragma once

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

// The hours in which the display is open, as the configuration writes them: entries separated by
// ';', each days then hours, e.g. "Mon-Fri 07:30-19:00; Sat 08:00-13:00".
// - days: Mon Tue Wed Thu Fri Sat Sun (any case; full names too), single or as a range ("Fri-Mon"
//   wraps round the week), several joined by ','; an entry without days holds for every day.
// - hours: HH:MM-HH:MM, several joined by ','; the end may be 24:00; an end before the start runs
//   past midnight into the next day ("Fri 20:00-02:00" is open until 02:00 on Saturday).
// Times are the machine's local time; a span includes its start minute and ends at its end minute.
// No entries at all (an empty text) means always open.
class OpeningHours
{
public:
    // One open span of one day: [startMinute, endMinute) with 0 <= start < end <= 1440.
    struct Span
    {
        int dayOfWeek = 1; // 1 Monday .. 7 Sunday, as QDate::dayOfWeek
        int startMinute = 0;
        int endMinute = 0;
        bool operator==(const Span &) const = default;
    };

    OpeningHours() = default;
    // The schedule the text describes, or nothing with *error saying what is wrong and where.
    static std::optional<OpeningHours> parse(const QString &text, QString *error = nullptr);

    bool alwaysOpen() const { return m_spans.empty(); }
    bool isOpen(const QDateTime &localTime) const;
    // The first moment after from at which isOpen changes; an invalid QDateTime when it never does.
    QDateTime nextChange(const QDateTime &from) const;

    const std::vector<Span> &spans() const { return m_spans; }
    QString text() const { return m_text; }

private:
    std::vector<Span> m_spans;
    QString m_text;
};
