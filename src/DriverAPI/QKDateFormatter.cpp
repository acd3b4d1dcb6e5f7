#include "DriverAPI/QKDateFormatter.h"

void QKDateFormatter::setDateFormat(const QString &pattern) {
    std::lock_guard guard(_lock);
    _pattern = pattern;
}

void QKDateFormatter::setTimeZone(const QTimeZone &timeZone) {
    std::lock_guard guard(_lock);
    _timeZone = timeZone;
}

QString QKDateFormatter::stringFromDate(const QDateTime &date) const {
    std::lock_guard guard(_lock);
    if (_pattern.isEmpty() || !date.isValid())
        return QString();
    // toString with a pattern uses the C locale in Qt 6, so digits and names do not follow the
    // user's locale.
    return date.toTimeZone(_timeZone).toString(_pattern);
}
