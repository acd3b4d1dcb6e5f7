#include "ASIDriver/ASICameraDriver.h"

#include "ASIDriver/ASICamera.h"
#include "Common/QKThread.h"
#include "DriverAPI/QKDriverDelegate.h"

#include <utility>
#include <vector>

namespace {

// Keeps what the bridge lists on the lane, for the main thread to announce.
class Listing : public ASICameraDriverCallbacks {
public:
    void added(const ASICameraHandle &handle, const QString &name) override {
        found.emplace_back(handle, name);
    }
    std::vector<std::pair<ASICameraHandle, QString>> found;
};

} // namespace

ASICameraDriver::ASICameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {
    _link->driver = this;
    // The kit opens each camera to read its properties: a camera that stopped answering would hold
    // the panel's start for seconds of requests.
    _lane.post([link = _link] {
        auto listing = std::make_shared<Listing>();
        ASICameraHelper::initialize(listing.get());
        dispatchMain(0, [link, listing] {
            for (const auto &[handle, name] : listing->found) {
                if (!link->driver)
                    return; // the panel let the driver go meanwhile
                link->driver->added(handle, name);
            }
        });
    });
}

ASICameraDriver::~ASICameraDriver() {
    _link->driver = nullptr;
}

QString ASICameraDriver::name() const {
    return QStringLiteral("ASI Camera Driver");
}

void ASICameraDriver::added(const ASICameraHandle &handle, const QString &name) {
    auto camera = std::make_shared<ASICamera>(name, handle);
    // A camera the kit finds gone is dropped as an unplugged one, from the main thread.
    camera->setUnplugHook([link = _link, handle] {
        dispatchMain(0, [link, handle] {
            if (link->driver)
                link->driver->removed(handle);
        });
    });
    _devices[handle.get()] = camera;
    delegate()->driverNotificationDeviceAdded(this, camera);
}

void ASICameraDriver::removed(const ASICameraHandle &handle) {
    const auto found = _devices.find(handle.get());
    if (found == _devices.end())
        return;
    const std::shared_ptr<ASICamera> camera = found->second;
    _devices.erase(found);
    // The panel hears of the removal first, while the camera's exposure is still in flight, so it
    // says the frame is lost; the failure that unload then reports comes from a camera it has
    // dropped.
    delegate()->driverNotificationDeviceRemoved(this, camera);
    camera->unload();
    camera->closeUnplugged();
}
