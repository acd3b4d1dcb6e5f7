#include "INDIDriver/INDIDeviceDriver.h"

int64_t indiInterfaceValue(const INDIItem &item) {
    const std::optional<QString> text = INDIDeviceSupport::text(item);
    if (!text)
        return 0;
    const double value = doubleValue(*text);
    // 2^63 itself does not fit: the test is on the half-open range.
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
        return 0;
    return int64_t(value);
}
