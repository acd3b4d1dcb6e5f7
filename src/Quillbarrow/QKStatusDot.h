#pragma once
// The status light the camera panel and the sequencer show: a 12 x 12 dot whose colour tells the
// named state ("NSStatusAvailable", "NSStatusPartiallyAvailable", "NSStatusUnavailable"; any other
// name, "NSStatusNone" among them, is gray). Main thread only (it paints a QPixmap).

#include <QPixmap>
#include <QString>

QPixmap statusDot(const QString &name);
