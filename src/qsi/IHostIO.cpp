/*
 * Fills a transport's time-out pairs and log, and maps a time-out mode to one pair.
 */
#include "IHostIO.h"

#include "QSIRegistry.h"

IHostIO::IHostIO(const std::string &switchName, const std::string &tag) {
    {
        QSIRegistry registry;
        StandardReadTimeout = registry.GetUSBReadTimeout(15000);
        StandardWriteTimeout = registry.GetUSBWriteTimeout(5000);
        ExtendedReadTimeout = registry.GetUSBExtendedReadTimeout(20000);
        ExtendedWriteTimeout = registry.GetUSBExtendedWriteTimeout(20000);
    }
    log = std::make_unique<QSILog>("QSIINTERFACELOG.TXT", switchName, tag);
}

void IHostIO::PairFor(int mode, int &readTimeout, int &writeTimeout) const {
    // Any mode other than 1 or 2 falls to the standard pair.
    switch (mode) {
    case 1:
        readTimeout = ShortReadTimeout;
        writeTimeout = ShortWriteTimeout;
        break;
    case 2:
        readTimeout = ExtendedReadTimeout;
        writeTimeout = ExtendedWriteTimeout;
        break;
    default:
        readTimeout = StandardReadTimeout;
        writeTimeout = StandardWriteTimeout;
        break;
    }
}
