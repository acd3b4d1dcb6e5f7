/*
 * Base camera behaviour: holds the delegate through _delegate, tells it about disconnection, and
 * builds the FITS header of a finished frame. connect sets the pattern and UTC zone of
 * DATE_FORMATTER, which addHeadersDuration then uses for DATE and DATE-OBS. The header takes the
 * camera's own readings (pixelSize, temperature, binning, name) and replaces the image's header as
 * one list of cards. The operations that only some cameras provide stop the program here, and
 * concrete cameras override them.
 */
#include "DriverAPI/QKCamera.h"

#include "DriverAPI/DriverAPILog.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "image/FITSImage.h"

#include <QStringList>
#include <cmath>

namespace {

// A FITS header card is exactly this many characters wide.
constexpr int CARD_LENGTH = 80;

// A text as the value of a FITS string card: characters outside printable ASCII (which a FITS
// header cannot hold) become '?', and every single quote is doubled. The result is cut, between
// characters and never inside a doubled quote, to at most `maxLength` characters.
QString fitsStringValue(const QString &text, qsizetype maxLength) {
    QString value;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // A quote is doubled, as in "O'Neil" to "O''Neil"; a character outside 0x20 to 0x7e
        // becomes one "?".
        const QString escaped = u == u'\''               ? QStringLiteral("''")
                                : (u < 0x20 || u > 0x7e) ? QStringLiteral("?")
                                                         : QString(c);
        // Checked before appending, so a doubled quote is never split: with maxLength 3, "ab'"
        // gives "ab", because "ab''" would be 4.
        if (value.size() + escaped.size() > maxLength)
            break;
        value += escaped;
    }
    return value;
}

// "KEYWORD = 'value'" followed by `comment` when the whole card fits in 80 characters; a value
// too long for the card is cut so that the closing quote ends the card at column 80 at the
// latest, and the comment is then left out.
QString stringCard(const char *keywordAndIndicator, const QString &text, const char *comment) {
    const QString head = QString::fromLatin1(keywordAndIndicator) + QLatin1Char('\'');
    // One character is kept for the closing quote: "INSTRUME= '" is 11 characters, which leaves 68
    // for the value, and the card without its comment is at most 80.
    const QString value = fitsStringValue(text, CARD_LENGTH - head.size() - 1);
    QString card = head + value + QLatin1Char('\'');
    const QString tail = QString::fromLatin1(comment);
    // The comment is kept only when the whole card still fits in 80 characters; otherwise the card
    // ends at the closing quote.
    if (card.size() + tail.size() <= CARD_LENGTH)
        card += tail;
    return card;
}

} // namespace

QKCamera::QKCamera() = default;

QKCameraDelegate *QKCamera::delegate() const {
    return _delegate.get();
}

uint64_t QKCamera::connection() const {
    return _delegate.connection();
}

QKCameraDelegate *QKCamera::delegateOf(uint64_t connection) const {
    return _delegate.get(connection);
}

void QKCamera::setDelegate(QKCameraDelegate *delegate) {
    _delegate.set(delegate);
}

bool QKCamera::connect(QKCameraDelegate *delegate) {
    // The quoted T is a literal, and the zone is UTC, so a frame completed at 12:00:10.9 UTC is
    // written "…T12:00:10" with no fraction of a second.
    DATE_FORMATTER.setDateFormat(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
    DATE_FORMATTER.setTimeZone(QTimeZone::utc());
    setDelegate(delegate);
    return true;
}

void QKCamera::disconnect() {
    // The false notification goes out while the delegate is still stored; the lock is not held
    // during the call so that the delegate may read the camera.
    if (QKCameraDelegate *current = delegate()) {
        // With no shared pointer to the camera, the delegate is not told, but it is still cleared
        // below.
        if (auto self = shared<QKCamera>())
            current->cameraNotificationConnected(self, false);
        else
            qCWarning(lcDriverAPI, "Camera disconnected while not shared; the panel is not told");
    }
    // Cleared only after the notification, so the delegate is still stored while it is being told.
    setDelegate(nullptr);
}

void QKCamera::addHeadersDuration(FITSImage &image, double duration) {
    addHeadersDuration(image, duration, QDateTime::currentDateTimeUtc());
}

void QKCamera::addHeadersDuration(FITSImage &image, double duration, const QDateTime &completed) {
    // The observation started `duration` before the frame was complete.
    const double startOffset = std::isfinite(duration) && duration > 0 ? duration : 0.0;
    // Rounded to milliseconds: a duration of 2.5 puts the start 2500 ms before completion, so
    // 12:00:10 gives 12:00:07.5, written as 12:00:07.
    const QDateTime started = completed.addMSecs(-std::llround(startOffset * 1000.0));
    const QString date = DATE_FORMATTER.stringFromDate(completed);
    const QString dateObs = DATE_FORMATTER.stringFromDate(started);

    const QKPizelSize pixel = pixelSize();
    const std::optional<double> ccdTemperature = temperature();
    const QKBinning bin = binning();

    QStringList cards;
    cards << QStringLiteral("SIMPLE  =                    T / file does conform to FITS standard")
          << QStringLiteral("BITPIX  =                   16 / number of bits per data pixel")
          << QStringLiteral("NAXIS   =                    2 / number of data axes")
          << QString::asprintf("NAXIS1  =  %21d / length of data axis 1", static_cast<int>(image.width()))
          << QString::asprintf("NAXIS2  =  %21d / length of data axis 2", static_cast<int>(image.height()))
          << QStringLiteral("EXTEND  =                    T / FITS dataset may contain extensions")
          << QStringLiteral(
                 "COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy")
          << QStringLiteral("COMMENT   and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H")
          << stringCard(
                 "PROGRAM = ", QStringLiteral("Quillbarrow 1.0 (%1)").arg(QLatin1String(PROGRAM_ADDRESS)), "")
          << QStringLiteral("BZERO   =                32768 / offset data range to that of unsigned short")
          << QStringLiteral("BSCALE  =                    1 / default scaling factor")
          << QString::asprintf("EXPOSURE= %21.3f / Exposure time [s]", duration)
          << QString::asprintf("EXPTIME = %21.3f / Exposure time [s]", duration)
          << QString::asprintf("XPIXSZ  = %21.3f / X pixel size microns", pixel.width)
          << QString::asprintf("YPIXSZ  = %21.3f / Y pixel size microns", pixel.height);
    // The CCD temperature card appears only when temperature() reports a value.
    if (ccdTemperature)
        cards << QString::asprintf("CCD-TEMP=           %10.1f / CCD temp in C", *ccdTemperature);
    // BIN_MODE carries the horizontal factor, the same as XBINNING.
    cards << QString::asprintf("BIN_MODE= %21lld / Camera binning mode",
                               static_cast<long long>(bin.horizontal))
          << QString::asprintf("XBINNING= %21lld / Camera binning mode",
                               static_cast<long long>(bin.horizontal))
          << QString::asprintf("YBINNING= %21lld / Camera binning mode", static_cast<long long>(bin.vertical))
          << stringCard("INSTRUME= ", name(), "   / instrument name")
          << stringCard("DATE    = ", date, " / UTC date that FITS file was created")
          << stringCard("DATE-OBS= ", dateObs, " / YYYY-MM-DDThh:mm:ss observation start, UT");
    // The cards go to the image in the order built here.
    image.setHeader(cards);
}

// Each operation below stops the program through qkAbstractMethodCalled, which never returns, so
// no value is returned; a concrete camera that provides the operation overrides it.
double QKCamera::gain() const {
    qkAbstractMethodCalled("QKCamera::gain");
}
void QKCamera::setGain(double) {
    qkAbstractMethodCalled("QKCamera::setGain");
}
double QKCamera::gamma() const {
    qkAbstractMethodCalled("QKCamera::gamma");
}
void QKCamera::setGamma(double) {
    qkAbstractMethodCalled("QKCamera::setGamma");
}
void QKCamera::setCooler(double) {
    qkAbstractMethodCalled("QKCamera::setCooler");
}
void QKCamera::setCoolerOff() {
    qkAbstractMethodCalled("QKCamera::setCoolerOff");
}
int QKCamera::filterCount() const {
    qkAbstractMethodCalled("QKCamera::filterCount");
}
int QKCamera::filter() const {
    qkAbstractMethodCalled("QKCamera::filter");
}
void QKCamera::setFilter(int) {
    qkAbstractMethodCalled("QKCamera::setFilter");
}
void QKCamera::moveIn() {
    qkAbstractMethodCalled("QKCamera::moveIn");
}
void QKCamera::moveIn(int64_t) {
    // The trailing ":" tells the overload that takes a step count apart from the one without an
    // argument in the log.
    qkAbstractMethodCalled("QKCamera::moveIn:");
}
void QKCamera::stop() {
    qkAbstractMethodCalled("QKCamera::stop");
}
void QKCamera::moveOut(int64_t) {
    qkAbstractMethodCalled("QKCamera::moveOut:");
}
void QKCamera::moveOut() {
    qkAbstractMethodCalled("QKCamera::moveOut");
}
