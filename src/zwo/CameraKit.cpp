// The call interface: the ASI functions over one process-wide camera table.
//
// The table binds camera IDs (0..127) to USB path names, which are the cameras' identities, and shares
// ownership of each open camera object with the calls in progress on it. One recursive lock guards the
// table and the listing; it is not held while a call waits for a frame, stops a capture or closes a
// camera. Closing takes the object out of the table, marks it closed and wakes any reader; the object is
// freed when the last call using it lets go.

#include "CameraBase.h"
#include "CameraRegistry.h"
#include "ZWOCameraKit.h"
#include "ZwoTime.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace zwo;

namespace zwo {

const int kProductIds[kProductCount] = {
    0x130A, 0x120A, 0x120B, 0x035B, 0x035A, 0x030A, 0x034B, 0x120D, 0x120E, 0x136A, 0x178A, 0x185A, 0x185B,
    0x174A, 0x174B, 0x224A, 0x224B, 0x174C, 0x174D, 0x178B, 0x071A, 0x290C, 0x290D, 0x128A, 0x094A, 0x226A,
    0x290A, 0x290B, 0x1600, 0x1601, 0x031A, 0x031B, 0x178C, 0x178D, 0x1602, 0x1603, 0x252A, 0x299B};

bool isKnownProductId(int productId) {
    for (int id : kProductIds)
        if (id == productId)
            return true;
    return false;
}

} // namespace zwo

namespace {

constexpr int kSlots = 128;
constexpr int kListingCapacity = 128;
// ASIGetDataAfterExp waits this long for a finished frame at most (a give-up bound).
constexpr int kDataAfterExpWaitMs = 5000;

using CameraPtr = std::shared_ptr<CCameraBase>;

struct Slot {
    std::string path;
    CameraPtr camera;
    int64_t imageBytes = 0;
    std::string openError; // why the last open of this slot failed
    // ASIInterruptCamera's cut, and the camera object an open of this slot is making (so the cut
    // reaches it before it joins the table).
    bool interrupted = false;
    CameraPtr inOpen;
    // One open of this slot at a time. Taken before the table's lock, never under it: an open
    // runs with the table free, as a first-generation camera's takes a firmware load and a second.
    std::mutex opening;
};

struct ListingEntry {
    std::string path;
    int productId;
};

struct Table {
    std::recursive_mutex lock;
    Slot slots[kSlots];
    std::vector<ListingEntry> listing;
    std::map<int, CameraFactory> classes;
    bool builtInsRegistered = false;
};

Table &table() {
    static Table t;
    return t;
}

void ensureBuiltIns() {
    Table &t = table();
    std::lock_guard lock(t.lock);
    if (t.builtInsRegistered)
        return;
    t.builtInsRegistered = true;
    registerBuiltInCameraClasses();
}

// The camera of `id`, or the error code.
int camera(int id, CameraPtr &out) {
    Table &t = table();
    std::lock_guard lock(t.lock);
    if (id < 0 || id >= kSlots || t.slots[id].path.empty())
        return ASI_ERR_ID;
    if (!t.slots[id].camera)
        return ASI_ERR_NOT_OPEN;
    out = t.slots[id].camera;
    return ASI_OK;
}

// Runs `call` on the camera of `id` while holding a share of it; the ID's error code when there is none.
template <typename Call> int onCamera(int id, Call call) {
    CameraPtr cam;
    if (int code = camera(id, cam))
        return code;
    return call(*cam);
}

int64_t imageBytes(int id) {
    std::lock_guard lock(table().lock);
    return table().slots[id].imageBytes;
}

void setImageBytes(int id, int64_t bytes) {
    std::lock_guard lock(table().lock);
    table().slots[id].imageBytes = bytes;
}

// Reads the camera's next image into a caller's buffer of `size` bytes: ASI_ERR_BUFFER when the image
// does not fit, ASI_ERR_TIMEOUT when `read` got no frame.
template <typename Read> int readImage(int id, long size, Read read) {
    return onCamera(id, [&](CCameraBase &c) {
        const int64_t bytes = imageBytes(id);
        if (size < bytes)
            return ASI_ERR_BUFFER;
        return read(c, static_cast<int>(bytes)) ? ASI_OK : ASI_ERR_TIMEOUT;
    });
}

void resettleIds() {
    Table &t = table();
    std::lock_guard lock(t.lock);
    bool used[kSlots] = {};
    for (const ListingEntry &e : t.listing) {
        int found = -1;
        for (int i = 0; i < kSlots && found < 0; ++i)
            if (t.slots[i].path == e.path)
                found = i;
        if (found < 0)
            for (int i = 0; i < kSlots && found < 0; ++i)
                if (t.slots[i].path.empty()) {
                    t.slots[i].path = e.path;
                    found = i;
                }
        if (found >= 0)
            used[found] = true;
    }
    for (int i = 0; i < kSlots; ++i)
        if (!used[i])
            t.slots[i].path.clear();
}

// Takes the object out of the table and closes it; it is freed when its last user lets go.
void closeSlot(int id) {
    CameraPtr cam;
    {
        std::lock_guard lock(table().lock);
        cam = std::move(table().slots[id].camera);
    }
    if (!cam)
        return;
    if (cam->pFrameBuf)
        cam->pFrameBuf->StopReaders();
    cam->CloseCamera();
    DbgPrint("ASICloseCamera", "pCamera deleted\n");
    resettleIds();
}

// Opens the camera of `id`. The object joins the table only once its open is over, so no call finds
// a camera that is still opening, or one whose open failed, as open; except that for reading its
// properties (`forProperty`) a camera whose open failed joins it as it is, and the caller closes it.
int openSlot(int id, bool forProperty) {
    ensureBuiltIns();
    Table &t = table();
    if (id < 0 || id >= kSlots)
        return ASI_ERR_ID;
    std::unique_lock opening(t.slots[id].opening);
    std::unique_lock lock(t.lock);
    if (t.slots[id].path.empty())
        return ASI_ERR_ID;
    if (t.slots[id].camera) {
        DbgPrint("ASIOpenCamera", "camera of ID%d is already opened\n", id);
        return ASI_OK;
    }
    const std::string path = t.slots[id].path;
    int productId = -1, instance = 1;
    for (const ListingEntry &e : t.listing) {
        if (e.path == path) {
            productId = e.productId;
            break;
        }
    }
    if (productId < 0)
        return ASI_ERR_ID;
    for (const ListingEntry &e : t.listing) {
        if (e.path == path)
            break;
        if (e.productId == productId)
            ++instance;
    }
    auto factory = t.classes.find(productId);
    if (factory == t.classes.end())
        return ASI_ERR_GENERAL;
    CameraPtr cam(factory->second());
    if (!cam)
        return ASI_ERR_GENERAL;
    cam->setPathName(path);
    t.slots[id].openError.clear();
    if (t.slots[id].interrupted)
        cam->SetInterrupted(true);
    t.slots[id].inOpen = cam;
    lock.unlock();
    const bool opened = cam->OpenCamera(instance);
    lock.lock();
    t.slots[id].inOpen.reset();
    // The camera may have left the listing while it opened; its slot is then no longer its own.
    const bool stillListed = t.slots[id].path == path;
    if (stillListed && (opened || forProperty))
        t.slots[id].camera = cam;
    if (stillListed && !opened)
        t.slots[id].openError = cam->lastError();
    lock.unlock();
    if (!stillListed || (!opened && !forProperty)) {
        if (cam->pFrameBuf)
            cam->pFrameBuf->StopReaders();
        cam->CloseCamera();
    }
    DbgPrint("ASIOpenCamera", "iPtIndex%d: %s\n", id, path.c_str());
    resettleIds();
    if (!stillListed)
        return ASI_ERR_OPEN_FAILED;
    return opened ? ASI_OK : ASI_ERR_OPEN_FAILED;
}

} // namespace

namespace zwo {

bool registerCameraClass(int productId, CameraFactory factory) {
    if (!isKnownProductId(productId))
        return false;
    // The built-in classes come first, so that a class registered later (a test's) replaces them.
    ensureBuiltIns();
    std::lock_guard lock(table().lock);
    if (factory)
        table().classes[productId] = std::move(factory);
    else
        table().classes.erase(productId);
    return true;
}

} // namespace zwo

extern "C" {

int ASIGetNumOfConnectedCameras(void) {
    ensureBuiltIns();
    Table &t = table();
    std::vector<ListingEntry> listing;
    if (!acquireUsbContext()) {
        std::lock_guard lock(t.lock);
        t.listing.clear();
        return 0;
    }
    std::vector<UsbDevice *> devices;
    if (usb().getDeviceList(devices) < 0) {
        // No list this time: the open cameras stay as they are.
        usb().freeDeviceList(devices);
        releaseUsbContext();
        return 0;
    }
    bool full = false;
    for (UsbDevice *d : devices) {
        UsbDeviceDescriptor descriptor;
        if (usb().getDeviceDescriptor(d, descriptor) != USB_SUCCESS) {
            fprintf(stderr, "failed to get device descriptor");
            usb().freeDeviceList(devices);
            releaseUsbContext();
            return 0;
        }
        if (descriptor.idVendor != kZwoVendorId || !isKnownProductId(descriptor.idProduct))
            continue;
        if (static_cast<int>(listing.size()) >= kListingCapacity) {
            if (!full)
                DbgPrint("ASIGetNumOfConnectedCameras", "more than %d cameras, the rest are not listed\n",
                         kListingCapacity);
            full = true;
            continue;
        }
        ListingEntry entry{devicePathName(d), descriptor.idProduct};
        DbgPrint("ASIGetNumOfConnectedCameras", "%04x:%04x %s\n", descriptor.idVendor, descriptor.idProduct,
                 entry.path.c_str());
        listing.push_back(entry);
    }
    usb().freeDeviceList(devices);
    releaseUsbContext();

    std::vector<std::pair<int, CameraPtr>> open;
    {
        std::lock_guard lock(t.lock);
        t.listing = listing;
        for (int i = 0; i < kSlots; ++i)
            if (t.slots[i].camera)
                open.emplace_back(i, t.slots[i].camera);
    }
    bool closed = false;
    for (auto &[id, cam] : open) {
        bool answers = false;
        for (int attempt = 0; attempt < 3 && !answers; ++attempt) {
            uint8_t version = 0;
            answers = cam->GetFirmwareVer(version);
            if (!answers)
                sleepMs(50);
        }
        bool listed = false;
        for (const ListingEntry &e : listing)
            listed = listed || e.path == cam->pathName();
        if (!answers) {
            sleepMs(50);
            DbgPrint("ASIGetNumOfConnectedCameras", "can't get FW version, close\n");
        }
        if (!answers || !listed) {
            cam.reset();
            closeSlot(id);
            closed = true;
        }
    }
    if (!closed)
        resettleIds();
    return static_cast<int>(listing.size());
}

int ASIGetProductIDs(int *ids) {
    if (ids)
        memcpy(ids, kProductIds, sizeof kProductIds);
    return kProductCount;
}

const char *ASIGetSDKVersion(void) {
    return "1, 13, 0, 9";
}

int ASIOpenCamera(int id) {
    return openSlot(id, false);
}

int ASIGetCameraProperty(ASI_CAMERA_PROPERTY *property, int index) {
    Table &t = table();
    int id = -1;
    bool wasOpen = false;
    {
        std::lock_guard lock(t.lock);
        if (!property || index < 0 || index >= static_cast<int>(t.listing.size()))
            return ASI_ERR_INDEX;
        for (int i = 0; i < kSlots && id < 0; ++i)
            if (t.slots[i].path == t.listing[static_cast<size_t>(index)].path)
                id = i;
        if (id < 0)
            return ASI_ERR_INDEX;
        wasOpen = t.slots[id].camera != nullptr;
    }
    property->CameraID = id;
    int code = openSlot(id, true);
    CameraPtr cam;
    if (camera(id, cam) != ASI_OK)
        return code;
    cam->GetProperty(property);
    property->CameraID = id;
    unsigned char cameraId[8];
    if (cam->ReadCameraID(cameraId) && cameraId[0] != 0) {
        char text[9] = {};
        memcpy(text, cameraId, 8);
        size_t length = strlen(property->Name);
        snprintf(property->Name + length, sizeof property->Name - length, "(%s)", text);
    }
    if (!wasOpen) {
        cam.reset();
        ASICloseCamera(id);
    }
    return ASI_OK;
}

int ASICloseCamera(int id) {
    {
        std::lock_guard lock(table().lock);
        if (id < 0 || id >= kSlots || table().slots[id].path.empty())
            return ASI_ERR_ID;
    }
    closeSlot(id);
    return ASI_OK;
}

int ASIInterruptCamera(int id, ASI_BOOL interrupt) {
    std::vector<CameraPtr> cameras;
    {
        std::lock_guard lock(table().lock);
        if (id < 0 || id >= kSlots || table().slots[id].path.empty())
            return ASI_ERR_ID;
        Slot &slot = table().slots[id];
        slot.interrupted = interrupt != ASI_FALSE;
        for (const CameraPtr &cam : {slot.camera, slot.inOpen})
            if (cam)
                cameras.push_back(cam);
    }
    // Outside the table's lock: a cut never waits, but it takes each camera's handle lock.
    for (const CameraPtr &cam : cameras)
        cam->SetInterrupted(interrupt != ASI_FALSE);
    return ASI_OK;
}

int ASIInitCamera(int id) {
    CameraPtr cam;
    if (int code = camera(id, cam))
        return code;
    if (!cam->InitCamera())
        return ASI_ERR_GENERAL;
    DbgPrint("ASISetROIFormat", "width:%d, height:%d, bin:%d, ImgType:%d\n", cam->iMaxWidth, cam->iMaxHeight,
             1, 0);
    cam->bRawOutput = true;
    if (cam->SetResolution(cam->iMaxWidth, cam->iMaxHeight, 1, 0))
        setImageBytes(id, static_cast<int64_t>(cam->iImgWidth) * cam->iImgHeight);
    return ASI_OK;
}

int ASISetROIFormat(int id, int width, int height, int bin, int format) {
    CameraPtr cam;
    if (int code = camera(id, cam))
        return code;
    DbgPrint("ASISetROIFormat", "width:%d, height:%d, bin:%d, ImgType:%d\n", width, height, bin, format);
    static const int codes[4] = {0, 1, 4, 0};
    static const int bytesPerPixel[4] = {1, 3, 2, 1};
    if (format < 0 || format > 3)
        return ASI_ERR_FORMAT;
    cam->bRawOutput = format == ASI_FMT_RAW8 || format == ASI_FMT_RAW16;
    if (!cam->SetResolution(width, height, bin, codes[format]))
        return ASI_ERR_SIZE;
    setImageBytes(id, static_cast<int64_t>(cam->iImgWidth) * cam->iImgHeight * bytesPerPixel[format]);
    return ASI_OK;
}

int ASIGetROIFormat(int id, int *width, int *height, int *bin, int *format) {
    return onCamera(id, [&](CCameraBase &c) {
        if (width)
            *width = c.iImgWidth;
        if (height)
            *height = c.iImgHeight;
        if (bin)
            *bin = c.iBin;
        if (format) {
            int type = c.iImgType;
            *format = type == 4                   ? ASI_FMT_RAW16
                      : type == 1                 ? ASI_FMT_RGB24
                      : type == 0 && c.bRawOutput ? ASI_FMT_RAW8
                                                  : ASI_FMT_Y8;
        }
        return ASI_OK;
    });
}

int ASISetStartPos(int id, int x, int y) {
    return onCamera(id, [&](CCameraBase &c) {
        // In sensor pixels; a position past the int range is held at its end, where the model
        // puts it against the sensor's edge, instead of wrapping round to a small one.
        const auto sensor = [&](int v) {
            const long long p = static_cast<long long>(v) * c.iBin;
            return static_cast<int>(std::clamp<long long>(p, INT_MIN, INT_MAX));
        };
        return c.SetStartPos(sensor(x), sensor(y)) ? ASI_OK : ASI_ERR_POSITION;
    });
}

int ASIGetStartPos(int id, int *x, int *y) {
    return onCamera(id, [&](CCameraBase &c) {
        int bin = c.iBin > 0 ? c.iBin.load() : 1;
        if (x)
            *x = c.iStartX / bin;
        if (y)
            *y = c.iStartY / bin;
        return ASI_OK;
    });
}

int ASIGetNumOfControls(int id, int *count) {
    return onCamera(id, [&](CCameraBase &c) {
        int n = c.BuildControlList();
        if (count)
            *count = n;
        return ASI_OK;
    });
}

int ASIGetControlInfo(int id, int index, ASI_CONTROL_INFO *info) {
    return onCamera(
        id, [&](CCameraBase &c) { return c.GetControlInfoAt(index, info) ? ASI_OK : ASI_ERR_CONTROL; });
}

int ASIGetControlValue(int id, int control, long *value, ASI_BOOL *isAuto) {
    return onCamera(id, [&](CCameraBase &c) {
        long v = 0;
        int a = 0;
        int code = c.GetControlValue(control, &v, &a);
        if (code == ASI_OK) {
            if (value)
                *value = v;
            if (isAuto)
                *isAuto = a ? ASI_TRUE : ASI_FALSE;
        }
        return code;
    });
}

int ASISetControlValue(int id, int control, long value, ASI_BOOL isAuto) {
    return onCamera(id, [&](CCameraBase &c) {
        DbgPrint("ASISetControlValue", "set: control %d, val %ld, auto %d\n", control, value, isAuto);
        return c.SetControlValue(control, value, isAuto == ASI_TRUE);
    });
}

int ASIStartVideoCapture(int id) {
    return onCamera(id, [&](CCameraBase &c) {
        if (c.bSnap && c.iExpStatus == EXP_WORKING)
            return ASI_ERR_EXPOSING;
        if (c.StartCapture(false))
            return ASI_OK;
        return !c.isOpen() || !c.pWorkingFunc ? ASI_ERR_NOT_OPEN : ASI_ERR_GENERAL;
    });
}

int ASIStopVideoCapture(int id) {
    return onCamera(id, [&](CCameraBase &c) { return c.StopCapture() ? ASI_OK : ASI_ERR_NOT_OPEN; });
}

int ASIGetVideoData(int id, unsigned char *buffer, long size, int waitMs) {
    return readImage(id, size, [&](CCameraBase &c, int bytes) { return c.GetImage(buffer, bytes, waitMs); });
}

int ASIGetDroppedFrames(int id, int *count) {
    return onCamera(id, [&](CCameraBase &c) {
        if (count)
            *count = c.iDroppedFrames;
        return ASI_OK;
    });
}

int ASIStartExposure(int id, ASI_BOOL) {
    return onCamera(id, [&](CCameraBase &c) {
        if (c.bWorking && !c.bSnap)
            return ASI_ERR_VIDEO_ON;
        if (!c.isOpen())
            return ASI_ERR_NOT_OPEN;
        if (c.bWorking)
            return ASI_ERR_EXPOSING;
        return c.StartCapture(true) ? ASI_OK : ASI_ERR_GENERAL;
    });
}

int ASIStopExposure(int id) {
    return onCamera(id, [&](CCameraBase &c) {
        c.StopCaptureVoid();
        return ASI_OK;
    });
}

int ASIGetExpStatus(int id, int *state) {
    return onCamera(id, [&](CCameraBase &c) {
        if (state)
            *state = c.iExpStatus;
        return ASI_OK;
    });
}

int ASIGetDataAfterExp(int id, unsigned char *buffer, long size) {
    return readImage(id, size, [&](CCameraBase &c, int bytes) {
        return c.TakeExposureImage(buffer, bytes, kDataAfterExpWaitMs);
    });
}

int ASILoadDarkFrame(int id, const char *path) {
    return onCamera(id, [&](CCameraBase &c) {
        switch (c.LoadBMPFromFile(path)) {
        case 1:
            return ASI_OK;
        case 0:
        case 7:
            return ASI_ERR_FILE_FORMAT;
        case 6:
            return ASI_ERR_FILE;
        default:
            return ASI_ERR_GENERAL;
        }
    });
}

int ASIClearDarkFrame(int id) {
    return onCamera(id, [&](CCameraBase &c) {
        c.SetDarkSubtract(false);
        return ASI_OK;
    });
}

int ASIPulseGuideOn(int id, int direction) {
    return onCamera(id, [&](CCameraBase &c) {
        c.pulseGuideOn(direction);
        return ASI_OK;
    });
}

int ASIPulseGuideOff(int id, int direction) {
    return onCamera(id, [&](CCameraBase &c) {
        c.pulseGuideOff(direction);
        return ASI_OK;
    });
}

int ASIGetCameraID(int id, unsigned char out[8]) {
    return onCamera(id,
                    [&](CCameraBase &c) { return out && c.ReadCameraID(out) ? ASI_OK : ASI_ERR_GENERAL; });
}

int ASISetCameraID(int id, const unsigned char value[8]) {
    return onCamera(
        id, [&](CCameraBase &c) { return value && c.WriteCameraID(value) ? ASI_OK : ASI_ERR_GENERAL; });
}

int ASIGetGainOffset(int id, int *offsetHighestDR, int *offsetUnityGain, int *gainLowestRN,
                     int *offsetLowestRN) {
    return onCamera(id, [&](CCameraBase &c) {
        if (offsetHighestDR)
            *offsetHighestDR = c.iOffsetPreset1;
        if (offsetUnityGain)
            *offsetUnityGain = c.iOffsetPreset2;
        if (gainLowestRN)
            *gainLowestRN = c.iGainPreset;
        if (offsetLowestRN)
            *offsetLowestRN = c.iOffsetPreset3;
        return ASI_OK;
    });
}

void ASISetMakerDataFolder(const char *path) {
    setMakerDataFolder(path && *path ? path : nullptr);
}

int ASIGetLastErrorText(int id, char *text, int size) {
    std::string error;
    CameraPtr cam;
    const int code = camera(id, cam);
    if (code == ASI_OK) {
        error = cam->lastError();
    } else if (code == ASI_ERR_NOT_OPEN) {
        // A camera that failed to open is not in the table; its reason is kept for the caller.
        std::lock_guard lock(table().lock);
        error = table().slots[id].openError;
    } else {
        return code;
    }
    if (text && size > 0)
        snprintf(text, static_cast<size_t>(size), "%s", error.c_str());
    return ASI_OK;
}

int ASIGetFrameFaultText(int id, char *text, int size) {
    CameraPtr cam;
    const int code = camera(id, cam);
    if (code != ASI_OK)
        return code;
    if (text && size > 0)
        snprintf(text, static_cast<size_t>(size), "%s", cam->frameFault().c_str());
    return ASI_OK;
}

int ASIGetCameraRemoved(int id, ASI_BOOL *removed) {
    CameraPtr cam;
    const int code = camera(id, cam);
    if (code != ASI_OK)
        return code;
    if (removed)
        *removed = cam->gone() ? ASI_TRUE : ASI_FALSE;
    return ASI_OK;
}

void ASISetTimeScale(double scale) {
    setTimeScale(scale);
}

void ASISetLimitScale(double scale) {
    setLimitScale(scale);
}

} // extern "C"
