#include "Common/QKNetService.h"

QString QKNetService::host() const {
    if (!hostName.isEmpty())
        return hostName.chopped(1);
    if (name == QStringLiteral("localhost"))
        return name;
    return name + u'.' + (domain.isEmpty() ? QString() : domain.chopped(1));
}
