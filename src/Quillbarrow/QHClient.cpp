/*
 * Sends the telescope application SYNC, SLEW and FOV number vectors through the inherited
 * newNumberVector, each with a readable message ending " from Quillbarrow". Every call first
 * stores its values in the public fields; connected() uses the stored width, height and angle to
 * send the field of view again.
 */
#include "Quillbarrow/QHClient.h"

#include "Common/QKText.h"

#include <cmath>

namespace {
const QString FROM = QStringLiteral(" from Quillbarrow");

// A size in degrees as arc minutes with two decimals, halves rounded away from zero.
QString minutes(double degrees) {
    // Rounds to hundredths of an arc minute, for example 1.23456 degrees gives 7407.36, rounded to
    // 7407, shown as 74.07.
    return INDIApplicationClient::numberText(std::round(degrees * 6000) / 100);
}
} // namespace

QHClient::QHClient(BrowserFactory factory)
    : INDIApplicationClient(QStringLiteral("Quillhearthrug"), std::move(factory)) {}

// The property name is both the vector's name and the message's first word, so the same code
// serves SYNC and SLEW.
void QHClient::position(const char *property, double ra, double dec) {
    this->ra = ra;
    this->dec = dec;
    const QString name = QLatin1String(property);
    newNumberVector(name, {{QStringLiteral("RA"), ra}, {QStringLiteral("DEC"), dec}},
                    name + QStringLiteral(" RA=") + sexagesimal(ra) + QStringLiteral(", DEC=") +
                        sexagesimal(dec) + FROM);
}

void QHClient::syncDec(double ra, double dec) {
    position("SYNC", ra, dec);
}

void QHClient::slewDec(double ra, double dec) {
    position("SLEW", ra, dec);
}

// The stored angle is left as it was, and connected() sends it again with these sizes.
void QHClient::setFOVHeight(double width, double height) {
    this->width = width;
    this->height = height;
    newNumberVector(
        QStringLiteral("FOV"), {{QStringLiteral("WIDTH"), width}, {QStringLiteral("HEIGHT"), height}},
        QStringLiteral("FOV WIDTH=") + minutes(width) + QStringLiteral(", HEIGHT=") + minutes(height) + FROM);
}

void QHClient::setFOVHeightAngle(double width, double height, double angle) {
    this->width = width;
    this->height = height;
    this->angle = angle;
    // The message shows the angle rounded to whole degrees (12.6 as 13), while the vector carries
    // the exact value.
    newNumberVector(QStringLiteral("FOV"),
                    {{QStringLiteral("WIDTH"), width},
                     {QStringLiteral("HEIGHT"), height},
                     {QStringLiteral("ANGLE"), angle}},
                    QStringLiteral("FOV WIDTH=") + minutes(width) + QStringLiteral(", HEIGHT=") +
                        minutes(height) + QStringLiteral(" ANGLE=") + numberText(std::round(angle)) + FROM);
}

void QHClient::connected() {
    // A field of view set while the telescope application was away reaches it now.
    if (width != 0 || height != 0 || angle != 0)
        setFOVHeightAngle(width, height, angle);
}
