/*
 * Connects the Atik protocol callbacks to the shared USB camera: before an open it loads the
 * family's maker data, and on the parameters report it logs them, records the cooler flag and,
 * when the base camera accepts the geometry, runs the connected hook.
 */
#include "AtikDriver/AtikCamera.h"

#include "usb/USBLog.h"

AtikCamera::AtikCamera(const QString &name, USBHandle handle, const USBCameraTraits &traits,
                       std::optional<AtikFamily> makerData)
    : USBCamera(name, std::move(handle), traits), _family(makerData) {}

bool AtikCamera::prepareOpen(QString &error) {
    // The GP camera has no family, so it opens with no maker data.
    if (!_family)
        return true;
    std::optional<AtikMakerData> loaded = atikLoadMakerData(*_family, &error);
    if (!loaded) {
        qCWarning(lcUSB, "%s", qPrintable(error));
        return false;
    }
    _makerData = std::move(*loaded);
    return true;
}

void AtikCamera::params(const AtikParams &p) {
    qCInfo(lcUSB, "model        %d", p.model);
    qCInfo(lcUSB, "resolution   %dx%dx%d", p.width, p.height, p.bitsPerPixel);
    qCInfo(lcUSB, "pixel size   %3.1fx%3.1f", p.pixelWidth, p.pixelHeight);
    qCInfo(lcUSB, "color matrix 0x%04x", unsigned(p.colorMatrix));
    qCInfo(lcUSB, "capabilities guiderPort=%d cooler=%d shutter=%d filterWheel=%d", int(p.guiderPort),
           int(p.cooler), int(p.shutter), int(p.filterWheel));
    _hasCooler = p.cooler;
    if (opened(p.width, p.height, p.pixelWidth, p.pixelHeight))
        connected(p);
}
