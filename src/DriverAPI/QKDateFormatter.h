#pragma once
// QKDateFormatter: turns instants into text with a pattern and a time zone; each camera owns
// one for the date cards of its frames. Built without a pattern (it then gives empty texts);
// the camera's connect gives it "yyyy-MM-dd'T'HH:mm:ss" in UTC.
//
// Threads: the camera's connect (main thread) sets it while a worker of an earlier connection
// may still format a frame's cards, so it guards its state with its own lock.

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <mutex>

class QKDateFormatter {
public:
    QKDateFormatter() = default;

    // `pattern` in Qt's date-time format syntax (literal text in single quotes).
    void setDateFormat(const QString &pattern);
    void setTimeZone(const QTimeZone &timeZone);

    // `date` expressed in the formatter's time zone with its pattern; empty without a pattern
    // or for an invalid date.
    QString stringFromDate(const QDateTime &date) const;

private:
    mutable std::mutex _lock;
    QString _pattern;
    QTimeZone _timeZone = QTimeZone::utc();
};
