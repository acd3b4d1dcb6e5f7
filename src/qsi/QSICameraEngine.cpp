/*
 * Turns property-style get and put calls into exchanges with a QSI_Interface. The engine's own
 * state sits under the fields_ mutex: connection, selected serial and role, exposure geometry,
 * advanced settings, image buffer and last error. Every interface access runs under the
 * process-wide QSICameraLock. A typical call checks the connection and any pending result left by
 * the last recorded command, runs the command through command(), and reports failure through
 * fail(), which records text and code and either returns the code or throws. A session runs
 * connect, then StartExposure, then get_ImageReady polling, then get_ImageArray, which reads the
 * frame, fetches auto-zero data, remaps hot pixels and copies adjusted pixels out. Where both
 * locks are held, QSICameraLock is taken first.
 */
#include "QSICameraEngine.h"

#include "QSICameraMutex.h"
#include "QSIException.h"
#include "QSIPlatform.h"
#include "QSIRegistry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>

// One lock for every engine in the process: each interface exchange runs under it, so two engines
// or threads never interleave commands on the link. constinit makes it initialised before any
// dynamic initialisation, so an engine built during static initialisation finds it ready.
constinit QSICameraMutex QSICameraLock;

namespace {
// "the camera sent 1,392 bytes more than the frame" for a surplus of 1392 bytes, "... fewer ..."
// for a negative one: what a readout whose length was wrong tells the user.
std::string frameLengthText(int64_t surplus) {
    // Works on the magnitude; the sign only picks "fewer" or "more" at the end.
    std::string digits = std::to_string(surplus < 0 ? -surplus : surplus);
    // Inserts a comma before every third digit counted from the right: "1392" gets one at index 1,
    // giving "1,392"; "999" gets none, because the loop needs more than three digits to the left
    // of the insertion point.
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return "the camera sent " + digits + (surplus < 0 ? " bytes fewer" : " bytes more") + " than the frame";
}
} // namespace

namespace QSICode {
// The cast to 32 bits lets a code held as a negative int match its case: -2147220480, the signed
// form of 0x80040400, gives "not supported". Any code not listed gives "unspecified error",
// positive values such as 200002 included.
const char *Text(int64_t code) {
    switch (static_cast<uint32_t>(code)) {
    case 0:
        return "OK";
    case 0x80040400u:
        return "not supported";
    case 0x80040401u:
        return "unrecoverable";
    case 0x80040402u:
        return "no filter";
    case 0x80040403u:
        return "no memory";
    case 0x80040404u:
        return "bad row size";
    case 0x80040405u:
        return "bad column size";
    case 0x80040406u:
        return "invalid binning mode";
    case 0x80040407u:
        return "asym binning not supported";
    case 0x80040408u:
        return "bad exposure";
    case 0x80040409u:
        return "bad bin size";
    case 0x8004040au:
        return "no exposure";
    case 0x8004040bu:
        return "bad relay status";
    case 0x8004040cu:
        return "bad abort relays";
    case 0x8004040du:
        return "relay error";
    case 0x8004040eu:
        return "invalid image parameter";
    case 0x8004040fu:
        return "no image available";
    case 0x80040410u:
        return "not connected";
    case 0x80040411u:
        return "invalid filter number";
    case 0x80040412u:
        return "recoverable";
    case 0x80040413u:
        return "connected";
    case 0x80040414u:
        return "invalid temperature";
    case 0x80040415u:
        return "trigger timeout";
    case 0x80040416u:
        return "EEPROM read error";
    default:
        return "unspecified error";
    }
}
} // namespace QSICode

// Prints the exception's own message and then the text for its code, e.g. "<message>: no filter"
// for code 0x80040402.
std::ostream &operator<<(std::ostream &out, const QSIException &exception) {
    return out << exception.what() << ": " << QSICode::Text(exception.Code());
}

namespace {
constexpr int emptyListing = 200002; // the listing result taken as "no camera"
// Returned as is by get_DriverInfo, which needs no connection.
const char *const driverInfo = "\"7.2.0\" using libftd2xx";
// Model base numbers for which get_CanSetGain answers false.
const std::vector<std::string> noGainModels = {"503", "504", "516", "532"};
// Model base numbers for which get_ShutterPriority reports 0, whatever index is stored.
const std::vector<std::string> noShutterPriorityModels = {"503", "504", "516", "532", "583"};

// Exact, case-sensitive match against the list entries.
bool among(const std::string &text, const std::vector<std::string> &list) {
    return std::find(list.begin(), list.end(), text) != list.end();
}
} // namespace

// ---- Construction and the failure report ----

QSICameraEngine::QSICameraEngine(std::shared_ptr<FtdiLibrary> library) : qsi_(std::move(library)) {
    // Gives exposureStart_ a real time before any exposure; get_LastExposureStartTime still
    // refuses until exposureTaken_ is set.
    gettimeofday(&exposureStart_, nullptr);
    // Duration counts hundredths of a second, so before connect sizes the frame an exposure
    // defaults to 0.5 s with the shutter open.
    exposure_.Duration = 50;
    exposure_.OpenShutter = true;
    // These four options count as offered until connectSteps replaces advEnabled_ with what the
    // camera reports.
    advEnabled_.LEDIndicatorEnabled = true;
    advEnabled_.SoundEnabled = true;
    advEnabled_.FanModeEnabled = true;
    advEnabled_.PreExposureFlushEnabled = true;
    QSIRegistry registry;
    // Pixels per read block, taken from the registry with 32640 as the default and never below
    // 1000: a stored 500 becomes 1000.
    maxPixelsPerBlock_ = std::max(registry.GetNumber("SOFTWARE/QSI/API/", "MaxPixelsPerBlock", 32640), 1000);
}

// The flag is cleared under the lock first, so concurrent calls see the engine as disconnected,
// and the camera is closed only if a connection was open.
QSICameraEngine::~QSICameraEngine() {
    bool connected = false;
    {
        std::lock_guard guard(fields_);
        connected = isConnected_;
        isConnected_ = false;
    }
    if (connected)
        closeAndRelease();
}

// Keeps at most 255 characters of the text and stores the code both as a number and as "0x...:"
// text. With structured exceptions on, it throws a runtime_error whose message is the code text
// followed by the text: code 0x80040410 with "Camera Error" gives "0x80040410:Camera Error".
// Otherwise it returns the code unchanged. The throw happens only after fields_ is released.
int QSICameraEngine::fail(const std::string &text, int code) {
    std::string message;
    bool structured = false;
    {
        std::lock_guard guard(fields_);
        lastErrorText_ = text.substr(0, 255);
        lastErrorCode_ = static_cast<uint32_t>(code);
        char codeText[32];
        std::snprintf(codeText, sizeof codeText, "0x%x:", static_cast<unsigned>(code));
        lastErrorCodeText_ = codeText;
        message = lastErrorCodeText_ + lastErrorText_;
        structured = structuredExceptions_;
    }
    if (structured)
        throw std::runtime_error(message);
    return code;
}

// Formats as "0x%08x: text", e.g. "0x80040410: Camera Error", then clears text and code, so an
// immediate second call gives "0x00000000: ". Returns 0 in every case.
int QSICameraEngine::get_LastError(std::string &text) {
    std::lock_guard guard(fields_);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", lastErrorCode_);
    text = std::string(code) + ": " + lastErrorText_;
    lastErrorText_.clear();
    lastErrorCode_ = 0;
    return 0;
}

// Chooses between returning codes and throwing from fail; it takes effect at the next failure.
int QSICameraEngine::put_StructuredExceptions(bool on) {
    std::lock_guard guard(fields_);
    structuredExceptions_ = on;
    return 0;
}

// Refuses with NotConnected and the given text when the engine is not connected; no camera
// exchange is made.
int QSICameraEngine::checkConnected(const char *text) {
    bool connected = false;
    {
        std::lock_guard guard(fields_);
        connected = isConnected_;
    }
    return connected ? 0 : fail(text, QSICode::NotConnected);
}

// Refuses while the last recorded command result is non-zero, reporting that result itself as the
// code. Any later recorded command that succeeds resets it to 0, and get_CCDTemperature reports it
// once and clears it.
int QSICameraEngine::checkPending() {
    int32_t pending = 0;
    {
        std::lock_guard guard(fields_);
        pending = pendingResult_;
    }
    return pending == 0 ? 0 : fail("Camera Error", pending);
}

// Connection first, so a disconnected engine reports NotConnected rather than an old pending
// result.
int QSICameraEngine::checkConnectedAndPending() {
    if (int result = checkConnected())
        return result;
    return checkPending();
}

// Runs one interface call under QSICameraLock and releases it on return, so the separate exchanges
// of one operation can have other threads' exchanges between them.
template <typename Call> int QSICameraEngine::exchange(Call call) {
    std::lock_guard camera(QSICameraLock);
    return call(qsi_);
}

// Like exchange, but records the result in pendingResult_, so checkPending refuses later calls
// until a command succeeds. LastExchangeCut is cleared before the call and read after it within
// the same lock hold, so it describes this call alone.
template <typename Call> int QSICameraEngine::command(Call call) {
    bool cut = false;
    const int result = exchange([&](QSI_Interface &qsi) {
        qsi.LastExchangeCut = false;
        const int r = call(qsi);
        cut = r != 0 && qsi.LastExchangeCut;
        return r;
    });
    std::lock_guard guard(fields_);
    // A command the host's own interrupt cut says nothing of the camera: kept as its error, it
    // would refuse the calls after it (an abort's own stop command among them) until another
    // command succeeded.
    if (!cut)
        pendingResult_ = result;
    return result;
}

// The common query pattern: connection and pending checks, one recorded command, then fail with
// failedText on a non-zero result, which becomes the returned code.
template <typename Call> int QSICameraEngine::ask(const char *failedText, Call call) {
    if (int result = checkConnectedAndPending())
        return result;
    const int result = command(call);
    return result != 0 ? fail(failedText, result) : 0;
}

// ---- Connection, roles and selection ----

void QSICameraEngine::closeAndRelease() {
    // The close runs first and its result is not examined, so the release below happens even when
    // no camera was open.
    exchange([](QSI_Interface &qsi) { return qsi.CloseCamera(); });
    std::unique_lock guard(fields_);
    // Waits, releasing fields_ while waiting, until no copyImage or StartHSRExposure still uses
    // the buffer, since they hold its raw pointer outside fields_.
    bufferFree_.wait(guard, [this] { return bufferUsers_ == 0; });
    imageBuffer_.reset();
    imagePixels_ = 0;
    // The image lived in the buffer: nothing is left to read out or copy.
    readoutPending_ = false;
    imageInBuffer_ = false;
}

// Marks disconnected before closing, so calls racing with the close are refused by checkConnected;
// reports success in every case.
int QSICameraEngine::disconnect() {
    {
        std::lock_guard guard(fields_);
        isConnected_ = false;
    }
    closeAndRelease();
    return 0;
}

int QSICameraEngine::put_Connected(bool connect) {
    return connect ? this->connect(Opening::Full) : disconnect();
}

int QSICameraEngine::put_ConnectedNoSetup(bool connect) {
    // OpenOnly opens the device without fetching details or settings and without allocating an
    // image buffer, so a later readout reports not connected.
    return connect ? this->connect(Opening::OpenOnly) : disconnect();
}

// Runs connectSteps, then, for a full opening only, moves the filter wheel to position 0 and
// caches the hardware and firmware texts that get_Description shows.
int QSICameraEngine::connect(Opening opening) {
    Failure failure = connectSteps(opening);
    if (failure.code != 0)
        return fail(failure);
    if (opening == Opening::OpenOnly)
        return 0;
    bool wheel = false;
    {
        std::lock_guard guard(fields_);
        wheel = details_.HasFilter;
    }
    if (wheel) {
        // The engine is connected now: a wheel that does not move fails nothing here, and its
        // result stays as the last interface result.
        try {
            // fail throws runtime_error only when structured exceptions are on; the catch keeps
            // that from failing connect, and with exceptions off the returned code is simply
            // ignored.
            put_Position(0);
        } catch (const std::runtime_error &) {
        }
    }
    // Nine bytes hold an eight-character text such as "00.00.00" and its terminator; zero-filled
    // in case the call writes fewer bytes.
    char hardware[9] = {}, firmware[9] = {};
    try {
        exchange([&](QSI_Interface &qsi) { return qsi.GetVersionInfo(hardware, firmware); });
    } catch (const QSIException &exception) {
        std::snprintf(hardware, sizeof hardware, "00.00.00");
        std::snprintf(firmware, sizeof firmware, "00.00.00");
        exchange([&](QSI_Interface &qsi) {
            qsi.LogMessage(1, "Version texts unreadable (%s); using 00.00.00.", exception.what());
            return 0;
        });
    }
    std::lock_guard guard(fields_);
    hardwareVersion_ = hardware;
    firmwareVersion_ = firmware;
    return 0;
}

// Each failure returns a text and code for connect to report. isConnected_ is set only at the end
// of a successful path, so any failure leaves the engine disconnected.
QSICameraEngine::Failure QSICameraEngine::connectSteps(Opening opening) {
    bool isMain = true;
    std::string serial;
    {
        std::lock_guard guard(fields_);
        isConnected_ = false;
        isMain = isMainCamera_;
        serial = selectedSerial_;
    }
    // Any earlier session is closed and its buffer freed before the new open, which also waits for
    // running copies to finish.
    closeAndRelease();
    exchange([](QSI_Interface &qsi) {
        qsi.PrimeDeviceInfo();
        return 0;
    });

    // With no serial chosen, the first listed device is used when it is the only one; with
    // several, the stored selection for this role decides, seeded with the first device's serial
    // when nothing is stored yet.
    if (serial.empty()) {
        const int count = exchange([](QSI_Interface &qsi) { return qsi.CountDevices(); });
        if (count <= 0)
            return {"Cannot open camera connection", QSICode::NotConnected};
        CameraID first;
        const int result = command([&](QSI_Interface &qsi) { return qsi.GetDeviceInfo(0, first); });
        if (result != 0)
            return {"Cannot open camera connection, no device description", result};
        QSIRegistry registry;
        if (registry.LoadSelectedCamera(isMain).empty())
            registry.StoreSelectedCamera(first.SerialNumber, isMain);
        // With two cameras and a stored serial "B", serial becomes "B"; with one camera it is the
        // first device's serial, whatever is stored.
        serial = count == 1 ? first.SerialNumber : registry.LoadSelectedCamera(isMain);
        // The store refuses a serial it could not hold; the camera opens all the same.
        if (serial.empty())
            serial = first.SerialNumber;
        std::lock_guard guard(fields_);
        // Remembered so later registry reads and writes for this session use the same camera.
        selectedSerial_ = serial;
    }

    // A serial chosen beforehand skips the listing above and is opened directly.
    int result = command([&](QSI_Interface &qsi) { return qsi.OpenCamera(serial); });
    if (result != 0)
        return {"Cannot open camera connection", result};
    // OpenOnly marks the engine connected with no details, settings or buffer fetched.
    if (opening == Opening::OpenOnly) {
        std::lock_guard guard(fields_);
        isConnected_ = true;
        return {};
    }

    DeviceDetails details;
    result = command([&](QSI_Interface &qsi) { return qsi.GetDeviceDetails(details); });
    if (result != 0)
        return {"Cannot get device details", result};
    // A sensor of no pixels has no image to read: refused before anything is sized from it.
    if (details.ArrayColumns < 1 || details.ArrayRows < 1)
        return {"Cannot get device details", QSICode::InvalidImageParameter};
    {
        std::lock_guard guard(fields_);
        details_ = details;
        // A new connection starts from the full sensor at binning 1; the offsets keep whatever
        // values they had.
        exposure_.ColumnsToRead = details.ArrayColumns;
        exposure_.RowsToRead = details.ArrayRows;
        exposure_.BinFactorX = 1;
        exposure_.BinFactorY = 1;
    }

    AdvancedSettings defaults;
    result = command([&](QSI_Interface &qsi) { return qsi.GetAdvDefaultSettings(defaults, details); });
    if (result != 0)
        return {"Cannot get advanced default settings", result};
    // The camera's defaults get a blank wheel with one slot per filter, and the stored settings
    // are then loaded over these defaults.
    defaults.FilterWheel = FilterWheel(details.NumFilters);
    AdvancedSettings current;
    {
        QSIRegistry registry;
        current = registry.LoadAdvancedSettings(serial, isMain, defaults);
    }
    {
        std::lock_guard guard(fields_);
        defaultAdv_ = defaults;
        currentAdv_ = current;
    }
    AdvancedSettings sent = current;
    // The loaded settings are sent to the camera before the connection counts, so the camera runs
    // with the stored values.
    result = command([&](QSI_Interface &qsi) { return qsi.SendAdvSettingsDefaultGain(sent); });
    if (result != 0)
        return {"Cannot set advanced settings", result};

    AdvancedSettings offeredDefaults;
    AdvancedEnabled offered;
    // Only the offered-options part of this reply is kept; offeredDefaults is discarded.
    result =
        command([&](QSI_Interface &qsi) { return qsi.GetAdvDetails(offeredDefaults, offered, details); });
    if (result != 0)
        return {"Cannot get advanced settings from camera", result};

    // Computed in 64 bits: a 4096 by 4096 sensor needs 16777216 pixels, 32 MiB of 16-bit values.
    const auto pixels = static_cast<int64_t>(details.ArrayColumns) * details.ArrayRows;
    // nothrow new yields null instead of throwing, so a sensor too large for memory becomes a
    // NoMemory failure.
    std::unique_ptr<uint16_t[]> buffer(new (std::nothrow) uint16_t[static_cast<size_t>(pixels)]);
    if (!buffer)
        return {"Out of memory", QSICode::NoMemory};
    // Offered options, buffer, its size and the connected flag are published together in one lock
    // hold.
    std::lock_guard guard(fields_);
    advEnabled_ = offered;
    imageBuffer_ = std::move(buffer);
    imagePixels_ = pixels;
    isConnected_ = true;
    return {};
}

int QSICameraEngine::get_Connected(bool &connected) {
    std::lock_guard guard(fields_);
    connected = isConnected_;
    return 0;
}

int QSICameraEngine::get_IsMainCamera(bool &isMain) {
    std::lock_guard guard(fields_);
    isMain = isMainCamera_;
    return 0;
}

// The role may change only while disconnected; it picks which registry entries connectSteps and
// the settings calls use.
int QSICameraEngine::put_IsMainCamera(bool isMain) {
    {
        std::lock_guard guard(fields_);
        if (!isConnected_) {
            isMainCamera_ = isMain;
            return 0;
        }
    }
    return fail("Already connected - Disconnect to change roles.", QSICode::Connected);
}

// Stores the serial both in the engine and in the registry for this role; when connected, neither
// changes and the call fails.
int QSICameraEngine::put_SelectCamera(std::string serial) {
    bool isMain = true;
    bool connected = false;
    {
        std::lock_guard guard(fields_);
        connected = isConnected_;
        if (!connected)
            selectedSerial_ = serial;
        isMain = isMainCamera_;
    }
    if (connected)
        return fail("Already connected - Disconnect to change cameras.", QSICode::Connected);
    QSIRegistry registry;
    registry.StoreSelectedCamera(serial, isMain);
    return 0;
}

int QSICameraEngine::get_SelectCamera(std::string &serial) {
    std::lock_guard guard(fields_);
    serial = selectedSerial_;
    return 0;
}

int QSICameraEngine::get_SelectedCamera(std::string &serial) {
    return get_SelectCamera(serial);
}

// Unlike put_SelectCamera, only the engine's copy changes; the registry keeps its stored
// selection.
int QSICameraEngine::put_SelectedCamera(std::string serial) {
    {
        std::lock_guard guard(fields_);
        if (!isConnected_) {
            selectedSerial_ = serial;
            return 0;
        }
    }
    return fail("Camera already connected.  Set Connected false before changing selected camera.",
                QSICode::Connected);
}

namespace {
// Fills a listing table of `size` entries from the cameras listed; the count written.
int fillListing(const std::vector<CameraID> &cameras, std::vector<std::string> &serials,
                std::vector<std::string> *descriptions, int size, QSI_Interface &qsi) {
    // count is the smaller of the listed number and size: with 10 cameras and size 8, 8 are
    // written and the other 2 are logged by serial.
    const int count = static_cast<int>(std::min<size_t>(cameras.size(), static_cast<size_t>(size)));
    if (cameras.size() > static_cast<size_t>(size)) {
        qsi.LogMessage(1, "%d cameras listed; only the first %d fit the table.",
                       static_cast<int>(cameras.size()), size);
        for (size_t i = static_cast<size_t>(size); i < cameras.size(); ++i)
            qsi.LogMessage(1, "Camera left out of the listing: %s", cameras[i].SerialNumber.c_str());
    }
    // The tables come back with exactly size entries; slots past count hold empty strings.
    serials.assign(static_cast<size_t>(size), std::string());
    if (descriptions)
        descriptions->assign(static_cast<size_t>(size), std::string());
    for (int i = 0; i < count; ++i) {
        serials[static_cast<size_t>(i)] = cameras[static_cast<size_t>(i)].SerialNumber;
        if (descriptions)
            (*descriptions)[static_cast<size_t>(i)] = cameras[static_cast<size_t>(i)].Description;
    }
    return count;
}
} // namespace

// Any non-zero listing result, the no-camera one included, fails here; the tables are filled only
// on success.
int QSICameraEngine::get_AvailableCameras(std::vector<std::string> &serials,
                                          std::vector<std::string> &descriptions, int &count) {
    std::vector<CameraID> cameras;
    int written = 0;
    const int result = command([&](QSI_Interface &qsi) {
        uint32_t listed = 0;
        int r = qsi.ListDevices(cameras, listed);
        if (r == 0)
            written = fillListing(cameras, serials, &descriptions, ListingSize, qsi);
        return r;
    });
    if (result != 0)
        return fail("Cannot list cameras", result);
    count = written;
    return 0;
}

int QSICameraEngine::get_DeviceList(std::vector<std::string> &serials, int &count) {
    std::vector<CameraID> cameras;
    int written = 0;
    const int result = command([&](QSI_Interface &qsi) {
        uint32_t listed = 0;
        int r = qsi.ListDevices(cameras, listed);
        // The no-camera result counts as an empty listing: the table is still sized and blanked,
        // count becomes 0 and the call succeeds.
        if (r == emptyListing)
            cameras.clear();
        if (r == 0 || r == emptyListing)
            written = fillListing(cameras, serials, nullptr, ListingSize, qsi);
        return r;
    });
    if (result != 0 && result != emptyListing)
        return fail("Cannot get device list", result);
    count = written;
    return 0;
}

// Needs no connection and uses exchange, so the result is not kept as pending; whatever
// CountDevices returns, cast to short, becomes the count.
int QSICameraEngine::get_DeviceCount(short &count) {
    const int found = exchange([](QSI_Interface &qsi) { return qsi.CountDevices(); });
    count = static_cast<short>(found);
    return 0;
}

// True only when connected and the cached details list a wheel.
int QSICameraEngine::get_FilterWheelConnected(bool &connected) {
    std::lock_guard guard(fields_);
    connected = details_.HasFilter && isConnected_;
    return 0;
}

// The wheel shares the camera's connection: connecting or disconnecting it connects or disconnects
// the whole camera.
int QSICameraEngine::put_FilterWheelConnected(bool connect) {
    bool wheel = false;
    {
        std::lock_guard guard(fields_);
        wheel = details_.HasFilter;
    }
    if (!wheel)
        return fail("No filter wheel available", QSICode::NoFilter);
    return put_Connected(connect);
}

// ---- State, capabilities, cooling ----

int QSICameraEngine::get_CameraState(int &state) {
    int raw = 0;
    bool shutter = false, wheel = false;
    if (int result = ask("Cannot Get Camera State",
                         [&](QSI_Interface &qsi) { return qsi.GetDeviceState(raw, shutter, wheel); }))
        return result;
    // Translates the raw device state: raw 0 gives 5, raw 1 to 3 give 1, raw 4 gives 4, raw 5
    // gives 3, raw 6 gives 2, and raw 7 or anything outside 0 to 7 gives 0.
    static const int map[] = {5, 1, 1, 1, 4, 3, 2, 0};
    state = raw >= 0 && raw < 8 ? map[raw] : 0;
    return 0;
}

int QSICameraEngine::get_CanAbortExposure(bool &can) {
    bool answer = false;
    if (int result =
            ask("Cannot Get Can Abort", [&](QSI_Interface &qsi) { return qsi.CanAbortExposure(answer); }))
        return result;
    can = answer;
    return 0;
}

int QSICameraEngine::get_CanStopExposure(bool &can) {
    bool answer = false;
    if (int result =
            ask("Cannot Get Can Stop", [&](QSI_Interface &qsi) { return qsi.CanStopExposure(answer); }))
        return result;
    can = answer;
    return 0;
}

// Generates connection-checked getters that read the cached details under fields_ without talking
// to the camera or checking the pending result. (void)d keeps expressions that ignore d, such as
// true or overscanLevel_, free of unused-variable warnings.
#define QSI_DETAIL_GETTER(name, type, expression, text)                                                      \
    int QSICameraEngine::name(type &out) {                                                                   \
        if (int result = checkConnected(text))                                                               \
            return result;                                                                                   \
        std::lock_guard guard(fields_);                                                                      \
        const DeviceDetails &d = details_;                                                                   \
        (void)d;                                                                                             \
        out = expression;                                                                                    \
        return 0;                                                                                            \
    }

// MaxBinY reports MaxHBinning when AsymBin is false, and the pixel sizes divide the aspect values
// by 100, so 740 reads as 7.4.
QSI_DETAIL_GETTER(get_CanAsymmetricBin, bool, d.AsymBin, "Not Connected")
QSI_DETAIL_GETTER(get_CanPulseGuide, bool, d.HasRelays, "Not Connected")
QSI_DETAIL_GETTER(get_CanSetCCDTemperature, bool, d.HasTempReg, "Not Connected")
QSI_DETAIL_GETTER(get_HasShutter, bool, d.HasShutter, "Not Connected")
QSI_DETAIL_GETTER(get_CanGetCoolerPower, bool, true, "Not Connected")
QSI_DETAIL_GETTER(get_CameraXSize, int64_t, d.ArrayColumns, "Not Connected")
QSI_DETAIL_GETTER(get_CameraYSize, int64_t, d.ArrayRows, "Not Connected")
QSI_DETAIL_GETTER(get_MaxBinX, short, static_cast<short>(d.MaxHBinning), "Not Connected")
QSI_DETAIL_GETTER(get_MaxBinY, short, static_cast<short>(d.AsymBin ? d.MaxVBinning : d.MaxHBinning),
                  "Not Connected")
QSI_DETAIL_GETTER(get_PixelSizeX, double, d.XAspect / 100.0, "Not Connected")
QSI_DETAIL_GETTER(get_PixelSizeY, double, d.YAspect / 100.0, "Not Connected")
QSI_DETAIL_GETTER(get_ModelNumber, std::string, d.ModelNumber, "Not Connected")
QSI_DETAIL_GETTER(get_SerialNumber, std::string, d.SerialNumber, "Not Connected")
QSI_DETAIL_GETTER(get_HasFilterWheel, bool, d.HasFilter, "Not Connected")
QSI_DETAIL_GETTER(get_PowerOfTwoBinning, bool, d.TwoTimesBinning, "Not connected")
QSI_DETAIL_GETTER(get_HasFilterWheelTrim, bool, d.HasFilterTrim, "Not Connected")
QSI_DETAIL_GETTER(get_AutoZeroOverscanLevel, uint16_t, overscanLevel_, "Not Connected")

int QSICameraEngine::get_Description(std::string &text) {
    // Needs no connection check: disconnected gives a fixed text, connected gives e.g. "QSI 583 HW
    // 01.02.03 FW 04.05.06" from the texts cached at connect.
    std::lock_guard guard(fields_);
    text = isConnected_
               ? "QSI " + details_.ModelNumber + " HW " + hardwareVersion_ + " FW " + firmwareVersion_
               : "Camera not connected";
    return 0;
}

// The low figure is used only when gain is offered and gain index 1 is selected; otherwise the
// high one.
int QSICameraEngine::get_ElectronsPerADU(double &value) {
    if (int result = checkConnectedAndPending())
        return result;
    bool low = false;
    {
        std::lock_guard guard(fields_);
        low = advEnabled_.CameraGainEnabled && currentAdv_.CameraGainIndex == 1;
    }
    // fields_ is released before the camera lock is taken, since the specs belong to the
    // interface.
    std::lock_guard camera(QSICameraLock);
    value = low ? qsi_.CurrentSpecs.EADULow : qsi_.CurrentSpecs.EADUHigh;
    return 0;
}

// Reads one field of the interface's current specs through a member pointer; pendingToo adds the
// pending-result check, which the exposure limits skip.
template <typename Out, typename Field>
int QSICameraEngine::readSpec(Out &out, Field CCDSpecs::*member, bool pendingToo) {
    if (int result = pendingToo ? checkConnectedAndPending() : checkConnected())
        return result;
    std::lock_guard camera(QSICameraLock);
    out = qsi_.CurrentSpecs.*member;
    return 0;
}

int QSICameraEngine::get_FullWellCapacity(double &value) {
    return readSpec(value, &CCDSpecs::FullWellCapacity, true);
}

int QSICameraEngine::get_MinExposureTime(double &seconds) {
    return readSpec(seconds, &CCDSpecs::MinExposure, false);
}

int QSICameraEngine::get_MaxExposureTime(double &seconds) {
    return readSpec(seconds, &CCDSpecs::MaxExposure, false);
}

int QSICameraEngine::get_MaxADU(int64_t &adu) {
    return readSpec(adu, &CCDSpecs::MaxADU, true);
}

// Needs an exposure and an image either still owed or already in the buffer. The sizes are the
// ColumnsToRead and RowsToRead captured when the exposure started, not the current NumX and NumY.
int QSICameraEngine::get_ImageArraySize(int &width, int &height, int &bytesPerPixel) {
    if (int result = checkConnected())
        return result;
    Failure failure;
    {
        std::lock_guard guard(fields_);
        if (!exposureTaken_) {
            failure = {"No Exposure Taken", QSICode::NoImageAvailable};
        } else if (readoutPending_ || imageInBuffer_) {
            width = imageColumns_;
            height = imageRows_;
            bytesPerPixel = 2;
            return 0;
        } else {
            failure = {"No Image Available", QSICode::NoImageAvailable};
        }
    }
    return fail(failure);
}

// One temperature query fills all four readings; each caller picks the one it needs.
int QSICameraEngine::readTemperatures(Temperatures &t, const char *failedText) {
    const int result = command(
        [&](QSI_Interface &qsi) { return qsi.GetTemperature(t.coolerState, t.ccd, t.body, t.power); });
    return result != 0 ? fail(failedText, result) : 0;
}

// A pending result is reported once and cleared, so the next call proceeds; the temperature query
// after it is recorded like any command.
int QSICameraEngine::get_CCDTemperature(double &celsius) {
    if (int result = checkConnected())
        return result;
    int32_t pending = 0;
    {
        std::lock_guard guard(fields_);
        pending = pendingResult_;
        pendingResult_ = 0;
    }
    if (pending != 0)
        return fail("Camera Error", pending);
    Temperatures t;
    if (int result = readTemperatures(t, "Cannot Get CCD Temperature"))
        return result;
    celsius = t.ccd;
    return 0;
}

// Shared path for readings taken from the temperature query: checks, one query, then pick selects
// the value.
template <typename Out, typename Pick>
int QSICameraEngine::coolerReading(Out &out, const char *failedText, Pick pick) {
    if (int result = checkConnectedAndPending())
        return result;
    Temperatures t;
    if (int result = readTemperatures(t, failedText))
        return result;
    out = pick(t);
    return 0;
}

int QSICameraEngine::get_HeatSinkTemperature(double &celsius) {
    return coolerReading(celsius, "Cannot Get Ambient Temperature",
                         [](const Temperatures &t) { return t.body; });
}

int QSICameraEngine::get_CoolerOn(bool &on) {
    return coolerReading(on, "Cannot Get Cooler State",
                         [](const Temperatures &t) { return t.coolerState != 0; });
}

// Asks for the cooler state first and reports 0 percent while it is off without a second query;
// otherwise it queries temperatures again for the power figure.
int QSICameraEngine::get_CoolerPower(double &percent) {
    if (int result = checkConnectedAndPending())
        return result;
    bool on = false;
    if (int result = get_CoolerOn(on))
        return result;
    if (!on) {
        percent = 0.0;
        return 0;
    }
    Temperatures t;
    if (int result = readTemperatures(t, "Cannot Get CCD Temperature"))
        return result;
    percent = t.power;
    return 0;
}

// Keeps the current set point and changes only the on or off state.
int QSICameraEngine::put_CoolerOn(bool on) {
    if (int result = checkConnectedAndPending())
        return result;
    double setPoint = 0;
    int result = command([&](QSI_Interface &qsi) { return qsi.GetSetPoint(setPoint); });
    if (result != 0)
        return fail("Cannot Get Current Temp Set Point", result);
    result = command([&](QSI_Interface &qsi) { return qsi.SetTemperature(on, false, setPoint); });
    if (result != 0)
        return fail("Cannot Change Cooler State", result);
    return 0;
}

int QSICameraEngine::get_SetCCDTemperature(double &celsius) {
    double setPoint = 0;
    if (int result = ask("Cannot Get Current CCD Temperature Set Point",
                         [&](QSI_Interface &qsi) { return qsi.GetSetPoint(setPoint); }))
        return result;
    celsius = setPoint;
    return 0;
}

int QSICameraEngine::put_SetCCDTemperature(double celsius) {
    if (int result = checkConnectedAndPending())
        return result;
    // Written so that a value that is not a number fails as well.
    if (!(celsius >= -100.0 && celsius <= 100.0))
        return fail("Invalid Set Point", QSICode::InvalidTemperature);
    bool on = false;
    // The cooler keeps its current on or off state; a failed read is stored as pending as well, so
    // later calls are refused.
    if (int result = get_CoolerOn(on)) {
        {
            std::lock_guard guard(fields_);
            pendingResult_ = result;
        }
        return fail("Cannot Get Current Cooler State", result);
    }
    const int result = command([&](QSI_Interface &qsi) { return qsi.SetTemperature(on, false, celsius); });
    if (result != 0)
        return fail("Cannot Change Cooler Temp", result);
    return 0;
}

// ---- Geometry and exposure ----

int QSICameraEngine::get_BinX(short &bin) {
    std::lock_guard guard(fields_);
    bin = static_cast<short>(exposure_.BinFactorX);
    return 0;
}

int QSICameraEngine::get_BinY(short &bin) {
    std::lock_guard guard(fields_);
    bin = static_cast<short>(exposure_.BinFactorY);
    return 0;
}

// Accepts 1 to MaxHBinning from the cached details; any other value leaves the factor unchanged
// and fails with BadBinSize.
int QSICameraEngine::put_BinX(short bin) {
    {
        std::lock_guard guard(fields_);
        if (bin >= 1 && bin <= static_cast<short>(details_.MaxHBinning)) {
            exposure_.BinFactorX = bin;
            return 0;
        }
    }
    return fail("Invalid Bin Size", QSICode::BadBinSize);
}

// The vertical limit is MaxVBinning from the cached details.
int QSICameraEngine::put_BinY(short bin) {
    {
        std::lock_guard guard(fields_);
        if (bin >= 1 && bin <= static_cast<short>(details_.MaxVBinning)) {
            exposure_.BinFactorY = bin;
            return 0;
        }
    }
    return fail("Invalid Bin Size", QSICode::BadBinSize);
}

// Subframe setters store without checks, cut to 32 bits; validate checks the whole subframe when
// an exposure starts.
#define QSI_SUBFRAME_ACCESSORS(getter, setter, field)                                                        \
    int QSICameraEngine::getter(int64_t &value) {                                                            \
        std::lock_guard guard(fields_);                                                                      \
        value = exposure_.field;                                                                             \
        return 0;                                                                                            \
    }                                                                                                        \
    int QSICameraEngine::setter(int64_t value) {                                                             \
        std::lock_guard guard(fields_);                                                                      \
        exposure_.field = static_cast<int32_t>(value);                                                       \
        return 0;                                                                                            \
    }

QSI_SUBFRAME_ACCESSORS(get_StartX, put_StartX, ColumnOffset)
QSI_SUBFRAME_ACCESSORS(get_StartY, put_StartY, RowOffset)
QSI_SUBFRAME_ACCESSORS(get_NumX, put_NumX, ColumnsToRead)
QSI_SUBFRAME_ACCESSORS(get_NumY, put_NumY, RowsToRead)

bool QSICameraEngine::validate(double seconds, bool hsr, Failure &failure) {
    // Checks subframe, binning and duration against the cached details and the interface specs
    // before any command; failure receives the first problem found.
    double minimum = 0, maximum = 0;
    {
        std::lock_guard camera(QSICameraLock);
        minimum = qsi_.CurrentSpecs.MinExposure;
        maximum = qsi_.CurrentSpecs.MaxExposure;
    }
    std::lock_guard guard(fields_);
    const ExposureSettings &e = exposure_;
    const DeviceDetails &d = details_;
    // In 64 bits, with the origin at 0 or beyond and at least one pixel, so nothing wraps and no
    // subframe reaches outside the sensor.
    const int64_t right = (int64_t{e.ColumnOffset} + e.ColumnsToRead) * e.BinFactorX;
    const int64_t bottom = (int64_t{e.RowOffset} + e.RowsToRead) * e.BinFactorY;
    // Offset 100, 500 columns and bin 2 give right = (100 + 500) * 2 = 1200, which fails on a
    // 1024-column sensor.
    if (e.ColumnOffset < 0 || e.ColumnsToRead < 1 || right > d.ArrayColumns)
        failure = {"Invalid Row Size", QSICode::BadRowSize};
    else if (e.RowOffset < 0 || e.RowsToRead < 1 || bottom > d.ArrayRows)
        failure = {"Invalid Column Size", QSICode::BadColumnSize};
    else if (e.BinFactorX > d.MaxHBinning || e.BinFactorY > d.MaxVBinning)
        failure = {"Invalid Binning Mode", QSICode::InvalidBinningMode};
    else if (e.BinFactorX != e.BinFactorY && !d.AsymBin && (hsr || !(e.BinFactorX == 1 && e.BinFactorY == 2)))
        failure = {hsr ? "Asymetric Binning Not Allowed" : "Asymmetric Binning Not Allowed",
                   QSICode::AsymBinningNotSupported};
    else if (seconds != 0.0 && !(seconds >= minimum && seconds <= maximum))
        failure = {"Invalid Exposure Duration", QSICode::BadExposure};
    else
        return true;
    return false;
}

// Duration holds hundredths of a second. Without the extended form it rounds to the nearest
// hundredth: 1.234 s gives 123. With it, the remainder goes to DurationUSec in ten-thousandths:
// 1.23456 s gives 123 and 46.
void QSICameraEngine::splitDuration(double seconds, bool extended, ExposureSettings &exposure) {
    const double hundredths = seconds * 100.0;
    if (!extended) {
        exposure.Duration = static_cast<int32_t>(std::floor(hundredths + 0.5));
        exposure.DurationUSec = 0;
        return;
    }
    auto whole = static_cast<int32_t>(std::floor(hundredths));
    auto rest = static_cast<int32_t>(std::floor((hundredths - whole) * 100.0 + 0.5));
    // A remainder that rounds up to a whole hundredth goes into the hundredths: the camera
    // takes 0 to 99 ten-thousandths.
    if (rest >= 100) {
        // 0.009996 s gives 0.9996 hundredths: whole 0 and rest 100, carried into whole 1 and rest
        // 0.
        whole += 1;
        rest -= 100;
    }
    exposure.Duration = whole;
    exposure.DurationUSec = static_cast<uint8_t>(rest);
}

// Snapshots the image size for readout and sets the fixed per-exposure options, returning a copy
// so the start command is sent outside fields_.
ExposureSettings QSICameraEngine::prepareStart(double seconds, bool openShutter, bool extended) {
    std::lock_guard guard(fields_);
    imageColumns_ = exposure_.ColumnsToRead;
    imageRows_ = exposure_.RowsToRead;
    exposure_.OpenShutter = openShutter;
    exposure_.ExtTriggerOutput = false;
    exposure_.StrobeShutterOutput = false;
    exposure_.ExpRepeatCount = 0;
    exposure_.ProbeForImplemented = false;
    lastExposureDuration_ = seconds;
    splitDuration(seconds, extended, exposure_);
    return exposure_;
}

int QSICameraEngine::StartExposure(double seconds, bool light) {
    if (int result = checkConnectedAndPending())
        return result;
    Failure failure;
    if (!validate(seconds, false, failure))
        return fail(failure);
    bool extended = false;
    {
        std::lock_guard guard(fields_);
        extended = details_.HasStartExposureEx;
        // A camera without a shutter always gets OpenShutter true.
        light = light || !details_.HasShutter;
    }
    const ExposureSettings exposure = prepareStart(seconds, light, extended);
    const int result = command([&](QSI_Interface &qsi) {
        return extended ? qsi.StartExposureEx(exposure) : qsi.StartExposure(exposure);
    });
    if (result != 0)
        return fail("Cannot Start Exposure", result);
    // Flags and start time change only after the camera accepted the start, so a refused start
    // leaves the previous image state as it was.
    std::lock_guard guard(fields_);
    markStarted(exposure);
    return 0;
}

// Caller must hold fields_. Marks a new image as owed: readoutPending_ on, and any previous
// buffered image no longer counts.
void QSICameraEngine::markStarted(const ExposureSettings &exposure) {
    gettimeofday(&exposureStart_, nullptr);
    started_ = exposure;
    readoutPending_ = true;
    exposureTaken_ = true;
    imageInBuffer_ = false;
}

int QSICameraEngine::AbortExposure() {
    if (int result = checkConnectedAndPending())
        return result;
    {
        // Flags are cleared before the command, so even a failed abort leaves no readout owed.
        std::lock_guard guard(fields_);
        readoutPending_ = false;
        imageInBuffer_ = false;
    }
    const int result = command([](QSI_Interface &qsi) { return qsi.AbortExposure(); });
    if (result != 0)
        return fail("Cannot Abort Exposure", result);
    return 0;
}

// Fails with NotSupported on every call.
int QSICameraEngine::StopExposure() {
    return fail("Not Supported", QSICode::NotSupported);
}

// ---- Readout ----

int QSICameraEngine::get_ImageReady(bool &ready) {
    // Before any exposure it answers false without a camera query. After one, it reads the raw
    // device state: 0 fails as a trigger timeout, 7 means ready, and any other value means not
    // yet.
    if (int result = checkConnected())
        return result;
    {
        std::lock_guard guard(fields_);
        if (!exposureTaken_) {
            ready = false;
            return 0;
        }
    }
    if (int result = checkPending())
        return result;
    int state = 0;
    bool shutter = false, wheel = false;
    const int result = command([&](QSI_Interface &qsi) { return qsi.GetDeviceState(state, shutter, wheel); });
    if (result != 0)
        return fail("Cannot Get Camera State", result);
    if (state == 0)
        return fail("Trigger Timeout", QSICode::TriggerTimeout);
    ready = state == 7;
    return 0;
}

// The caller must hold QSICameraLock, since the interface is called directly here. readoutPending_
// is taken and cleared at once, so each exposure is read at most once; a second call returns true
// with nothing read. The buffer pointer is used outside fields_, which is why callers raise
// bufferUsers_ first.
bool QSICameraEngine::readout(bool withCommand, Failure &failure) {
    uint16_t *buffer = nullptr;
    int64_t columns = 0, rows = 0, perBlock = 0;
    ExposureSettings started;
    DeviceDetails details;
    {
        std::lock_guard guard(fields_);
        if (!isConnected_ || !imageBuffer_) {
            failure = {"Not connected", QSICode::NotConnected};
            return false;
        }
        if (!readoutPending_)
            return true;
        readoutPending_ = false;
        columns = imageColumns_;
        rows = imageRows_;
        // The captured size must fit the buffer allocated at connect before any pixel is written.
        if (columns < 1 || rows < 1 || columns * rows > imagePixels_) {
            failure = {"Image transfer error", QSICode::InvalidImageParameter};
            return false;
        }
        buffer = imageBuffer_.get();
        perBlock = maxPixelsPerBlock_;
        started = started_;
        details = details_;
        pixelsTransferred_ = 0;
    }
    const int64_t total = columns * rows;
    // Whole rows per block where a row fits, and never more bytes than one read can count.
    int64_t block = perBlock / columns * columns;
    // With 32640 pixels per block and 1000 columns, block = 32 * 1000 = 32000; with 40000 columns
    // no row fits, the division gives 0, and the full 32640 is used.
    if (block == 0)
        block = perBlock;
    block = std::min(block, MaxBlockBytes / 2);

    // Records each transfer step's result as pending, so a failed step refuses later calls until
    // something succeeds.
    auto stored = [&](int result) {
        std::lock_guard guard(fields_);
        pendingResult_ = result;
        return result;
    };
    if (withCommand) {
        // Only for a normal readout; on the high-speed path the stream already follows the
        // exposure reply.
        if (int result = stored(qsi_.TransferImage())) {
            failure = {"Image transfer error", result};
            return false;
        }
    }
    int64_t done = 0;
    while (done < total) {
        const int64_t pixels = std::min(block, total - done);
        int got = 0;
        if (const int result = qsi_.ReadImage(buffer + done, static_cast<int>(pixels * 2), got)) {
            // Part of the image came and then nothing more: the camera sent a short frame. Nothing
            // of it is left on the link, so it is not kept against the next command either.
            const int64_t received = done * 2 + qsi_.ImageBytesReceived();
            // Example: total 1000 pixels, 500 done and 200 bytes of the next block received give
            // 1200 bytes, and the text says "800 bytes fewer".
            const bool shortFrame = received > 0 && result == QSIPacketError::BlockStalled;
            stored(shortFrame ? 0 : result);
            failure = {shortFrame ? "Image transfer error: " + frameLengthText(received - total * 2)
                                  : std::string("Image transfer error"),
                       result};
            return false;
        }
        stored(0);
        done += pixels;
        std::lock_guard guard(fields_);
        // Progress is published after each block in pixelsTransferred_.
        pixelsTransferred_ = done;
    }
    // Bytes beyond the image would meet the next command as stale: the image is not trusted
    // either. They are read off here, so the link is in step again and the next command need not
    // fail for them. (After a high-speed exposure the overscan pixels follow the image by design.)
    if (withCommand) {
        int dropped = 0;
        qsi_.ReadImageTail(dropped);
        if (dropped > 0) {
            failure = {"Image transfer error: " + frameLengthText(dropped), QSIPacketError::BlockOverrun};
            return false;
        }
    }
    // A normal readout fetches fresh auto-zero data; the high-speed path reuses the data its
    // exposure reply carried.
    if (int result = stored(AutoZeroFetch(withCommand))) {
        failure = {"Auto zero get data error", result};
        return false;
    }
    uint16_t zeroLevel = 0;
    {
        std::lock_guard guard(fields_);
        zeroLevel = autoZero_.ZeroLevel;
    }
    // Hot pixels are remapped in place using the details and exposure captured at the start and
    // the zero level from the auto-zero data.
    qsi_.HotPixelRemap(buffer, 0, details, zeroLevel, started);
    std::lock_guard guard(fields_);
    imageInBuffer_ = true;
    return true;
}

// With fetch true, asks the camera for auto-zero data and keeps it; with false, reuses autoZero_.
// When zeroing is enabled, it then reads the overscan pixels from the stream and updates the
// overscan level and both adjustments. A failed overscan read is logged and returns 0, though its
// result stays pending.
int QSICameraEngine::AutoZeroFetch(bool fetch) {
    AutoZeroData data;
    if (fetch) {
        const int result = qsi_.GetAutoZero(data);
        std::lock_guard guard(fields_);
        pendingResult_ = result;
        if (result != 0)
            return result;
        autoZero_ = data;
    } else {
        std::lock_guard guard(fields_);
        data = autoZero_;
    }
    // Nothing is read when zeroing is off or the count is outside 1 to OverscanCapacity, so
    // overscan_ cannot overflow; the previous adjustments stay.
    if (!data.ZeroEnable || data.ZeroPixelCount < 1 || data.ZeroPixelCount > OverscanCapacity)
        return 0;
    int got = 0;
    const int result = qsi_.ReadImage(overscan_, data.ZeroPixelCount * 2, got);
    {
        std::lock_guard guard(fields_);
        pendingResult_ = result;
    }
    qsi_.LogMessage(2, "AutoZero adjust pixels started.");
    if (result != 0) {
        qsi_.LogMessage(2, "AutoZero analyze overscan failed. Error Code: %x", result);
        return 0;
    }
    uint16_t level = 0;
    int adjust = 0;
    double adjustReal = 0;
    {
        std::lock_guard guard(fields_);
        level = overscanLevel_;
    }
    // level goes in and comes back updated, carried to the next image through overscanLevel_.
    qsi_.AutoZeroAnalyzeOverscan(data, overscan_, level, adjust, adjustReal);
    qsi_.LogMessage(2, "AutoZero analyze overscan completed OK.");
    std::lock_guard guard(fields_);
    overscanLevel_ = level;
    autoZeroAdjust_ = adjust;
    autoZeroAdjustReal_ = adjustReal;
    return 0;
}

// Runs the readout if one is owed, then writes the auto-zero-adjusted image into pixels, which
// must hold imageColumns_ * imageRows_ values. Floating-point destinations take the real
// adjustment and integer ones the whole-number one. The adjust result is stored as pending but not
// returned.
template <typename Pixel> int QSICameraEngine::copyImage(Pixel *pixels) {
    if (int result = checkConnected())
        return result;
    Failure failure;
    {
        // The stream runs from the transfer command to the last overscan pixel under one hold.
        std::lock_guard camera(QSICameraLock);
        {
            std::lock_guard guard(fields_);
            // Counted before the readout, so closeAndRelease cannot free the buffer while its raw
            // pointer is in use.
            ++bufferUsers_;
        }
        // Its failure is examined only after the copy step, once the buffer user count is given
        // back.
        readout(true, failure);
        bool ready = false;
        int columns = 0, rows = 0, adjust = 0;
        double adjustReal = 0;
        bool apply = false;
        const uint16_t *buffer = nullptr;
        {
            std::lock_guard guard(fields_);
            ready = imageInBuffer_ && imageBuffer_ && int64_t{imageColumns_} * imageRows_ <= imagePixels_;
            columns = imageColumns_;
            rows = imageRows_;
            adjust = autoZeroAdjust_;
            adjustReal = autoZeroAdjustReal_;
            apply = autoZero_.ZeroEnable;
            buffer = imageBuffer_.get();
        }
        if (ready && failure.code == 0) {
            int result = 0;
            if constexpr (std::is_floating_point_v<Pixel>)
                result = qsi_.AutoZeroAdjustPixels(buffer, pixels, columns, rows, adjustReal, apply);
            else
                result = qsi_.AutoZeroAdjustPixels(buffer, pixels, columns, rows, adjust, apply);
            std::lock_guard guard(fields_);
            pendingResult_ = result;
        } else if (failure.code == 0) {
            failure = {"No Image Available", QSICode::NoImageAvailable};
        }
        std::lock_guard guard(fields_);
        // Given back under fields_ and announced, so a waiting closeAndRelease re-checks the
        // count.
        --bufferUsers_;
        bufferFree_.notify_all();
    }
    if (failure.code == 0)
        return 0;
    // The readout's own failure is reported first; with exceptions off the copy then ends as
    // "No Image Available", which replaces it.
    fail(failure);
    if (failure.code != QSICode::NoImageAvailable)
        return fail("No Image Available", QSICode::NoImageAvailable);
    return failure.code;
}

int QSICameraEngine::get_ImageArray(uint16_t *pixels) {
    return copyImage(pixels);
}

// Same path as the 16-bit overload; the template picks the real-valued adjustment.
int QSICameraEngine::get_ImageArray(double *pixels) {
    return copyImage(pixels);
}

// ---- Guiding and the last exposure ----

int QSICameraEngine::PulseGuide(uint32_t direction, int64_t milliseconds) {
    // Direction 0 and 1 move along y, 2 and 3 along x, and the milliseconds become tens of
    // milliseconds: 1234 ms in direction 2 gives x = 123. Any other direction gives a zero pulse.
    if (int result = checkConnected())
        return result;
    const int64_t units = milliseconds / 10;
    int64_t x = 0, y = 0;
    switch (direction) {
    case 0:
        y = units;
        break;
    case 1:
        y = -units;
        break;
    case 2:
        x = units;
        break;
    case 3:
        x = -units;
        break;
    default:
        break;
    }
    if (int result = checkPending())
        return result;
    // Each axis is limited to ±5000 units: 60000 ms becomes 6000 and then 5000.
    x = std::clamp<int64_t>(x, -5000, 5000);
    y = std::clamp<int64_t>(y, -5000, 5000);
    bool idle = false;
    // Failures here report fixed relay codes rather than the interface result, which still stays
    // pending.
    if (command([&](QSI_Interface &qsi) { return qsi.IsRelayDone(idle); }) != 0)
        return fail("Cannot Get Relay Status", QSICode::BadRelayStatus);
    // A running pulse is aborted before the new one is sent, and a zero pulse also aborts first
    // before the zero activation.
    if (!idle || (x == 0 && y == 0)) {
        if (command([](QSI_Interface &qsi) { return qsi.AbortRelays(); }) != 0)
            return fail("Cannot Abort Relays", QSICode::BadAbortRelays);
    }
    if (command([&](QSI_Interface &qsi) {
            return qsi.ActivateRelay(static_cast<int16_t>(x), static_cast<int16_t>(y));
        }) != 0)
        return fail("Cannot Activate Relays", QSICode::RelayError);
    return 0;
}

int QSICameraEngine::get_IsPulseGuiding(bool &guiding) {
    bool idle = false;
    if (int result =
            ask("Cannot Get Guiding Status", [&](QSI_Interface &qsi) { return qsi.IsRelayDone(idle); }))
        return result;
    guiding = !idle;
    return 0;
}

// Seconds as requested at start, not as split into hundredths for the camera.
int QSICameraEngine::get_LastExposureDuration(double &seconds) {
    if (int result = checkConnectedAndPending())
        return result;
    {
        std::lock_guard guard(fields_);
        if (exposureTaken_) {
            seconds = lastExposureDuration_;
            return 0;
        }
    }
    return fail("No Exposure Taken", QSICode::NoExposure);
}

int QSICameraEngine::get_LastExposureStartTime(std::string &utc) {
    if (int result = checkConnected())
        return result;
    timeval start{};
    bool taken = false;
    {
        std::lock_guard guard(fields_);
        taken = exposureTaken_;
        start = exposureStart_;
    }
    if (!taken)
        return fail("No Exposure Taken", QSICode::NoExposure);
    std::tm calendar{};
    const time_t seconds = start.tv_sec;
    gmtime_r(&seconds, &calendar);
    // Formats UTC with milliseconds taken from tv_usec: 456789 microseconds becomes ".456".
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", calendar.tm_year + 1900,
                  calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec,
                  static_cast<int>(start.tv_usec / 1000));
    utc = text;
    return 0;
}

// ---- Advanced settings ----

void QSICameraEngine::reloadSettings() {
    // Rereads the stored settings on each access, so values stored by another engine for the same
    // camera and role are seen; the defaults fetched at connect fill in what is not stored.
    std::string serial;
    bool isMain = true;
    AdvancedSettings defaults;
    {
        std::lock_guard guard(fields_);
        serial = selectedSerial_;
        isMain = isMainCamera_;
        defaults = defaultAdv_;
    }
    QSIRegistry registry;
    AdvancedSettings loaded = registry.LoadAdvancedSettings(serial, isMain, defaults);
    std::lock_guard guard(fields_);
    currentAdv_ = loaded;
}

template <typename Value> int QSICameraEngine::getSetting(Value &out, Value AdvancedSettings::*member) {
    if (int result = checkConnected())
        return result;
    reloadSettings();
    std::lock_guard guard(fields_);
    out = currentAdv_.*member;
    return 0;
}

// Refused when the camera did not offer the option at connect. The change is applied to freshly
// reloaded settings, stored in the registry first and then sent, so a refusal by the camera leaves
// the stored value changed.
int QSICameraEngine::putSetting(bool AdvancedEnabled::*offered,
                                const std::function<void(AdvancedSettings &)> &change) {
    if (int result = checkConnected())
        return result;
    bool available = false;
    {
        std::lock_guard guard(fields_);
        available = advEnabled_.*offered;
    }
    if (!available)
        return fail("Option not available on this model", QSICode::NotSupported);
    reloadSettings();
    AdvancedSettings settings;
    std::string serial;
    bool isMain = true;
    {
        std::lock_guard guard(fields_);
        // change runs under fields_, so it must not call back into the engine.
        change(currentAdv_);
        settings = currentAdv_;
        serial = selectedSerial_;
        isMain = isMainCamera_;
    }
    {
        QSIRegistry registry;
        registry.StoreAdvancedSettings(serial, isMain, settings);
    }
    const int result = command([&](QSI_Interface &qsi) { return qsi.SendAdvSettingsDefaultGain(settings); });
    if (result != 0)
        return fail("Cannot set advanced settings", result);
    return 0;
}

int QSICameraEngine::get_SoundEnabled(bool &on) {
    return getSetting(on, &AdvancedSettings::SoundOn);
}

int QSICameraEngine::get_LEDEnabled(bool &on) {
    return getSetting(on, &AdvancedSettings::LEDIndicatorOn);
}

int QSICameraEngine::get_FanMode(int &mode) {
    return getSetting(mode, &AdvancedSettings::FanModeIndex);
}

int QSICameraEngine::get_CameraGain(int &gain) {
    return getSetting(gain, &AdvancedSettings::CameraGainIndex);
}

int QSICameraEngine::get_AntiBlooming(int &index) {
    return getSetting(index, &AdvancedSettings::AntiBloomingIndex);
}

int QSICameraEngine::get_PreExposureFlush(int &index) {
    return getSetting(index, &AdvancedSettings::PreExposureFlushIndex);
}

// Stored as a bool and returned as 1 or 0.
int QSICameraEngine::get_OptimizeReadoutSpeed(int &on) {
    bool value = false;
    if (int result = getSetting(value, &AdvancedSettings::OptimizeReadoutSpeed))
        return result;
    on = value ? 1 : 0;
    return 0;
}

int QSICameraEngine::get_ShutterPriority(int &index) {
    int value = 0;
    if (int result = getSetting(value, &AdvancedSettings::ShutterPriorityIndex))
        return result;
    std::lock_guard guard(fields_);
    // The listed models report 0 whatever index is stored.
    index = among(details_.ModelBaseNumber, noShutterPriorityModels) ? 0 : value;
    return 0;
}

int QSICameraEngine::put_SoundEnabled(bool on) {
    return putSetting(&AdvancedEnabled::SoundEnabled, [on](AdvancedSettings &s) { s.SoundOn = on; });
}

int QSICameraEngine::put_LEDEnabled(bool on) {
    return putSetting(&AdvancedEnabled::LEDIndicatorEnabled,
                      [on](AdvancedSettings &s) { s.LEDIndicatorOn = on; });
}

int QSICameraEngine::put_OptimizeReadoutSpeed(int on) {
    // Any non-zero value means on.
    return putSetting(&AdvancedEnabled::OptimizeReadoutSpeedEnabled,
                      [on](AdvancedSettings &s) { s.OptimizeReadoutSpeed = on != 0; });
}

int QSICameraEngine::put_FanMode(int mode) {
    return putSetting(&AdvancedEnabled::FanModeEnabled,
                      [mode](AdvancedSettings &s) { s.FanModeIndex = mode; });
}

int QSICameraEngine::put_CameraGain(int gain) {
    return putSetting(&AdvancedEnabled::CameraGainEnabled,
                      [gain](AdvancedSettings &s) { s.CameraGainIndex = gain; });
}

int QSICameraEngine::put_AntiBlooming(int index) {
    return putSetting(&AdvancedEnabled::AntiBloomingEnabled,
                      [index](AdvancedSettings &s) { s.AntiBloomingIndex = index; });
}

int QSICameraEngine::put_ShutterPriority(int index) {
    return putSetting(&AdvancedEnabled::ShutterPriorityEnabled,
                      [index](AdvancedSettings &s) { s.ShutterPriorityIndex = index; });
}

int QSICameraEngine::put_PreExposureFlush(int index) {
    return putSetting(&AdvancedEnabled::PreExposureFlushEnabled,
                      [index](AdvancedSettings &s) { s.PreExposureFlushIndex = index; });
}

// The legacy accessors fail with NotSupported on every call, naming the replacement property.
int QSICameraEngine::get_LegacyFlushSetting(int &) {
    return fail("No longer support.  Use PreExposureFlush", QSICode::NotSupported);
}

int QSICameraEngine::put_LegacyFlushSetting(int) {
    return fail("No longer support.  Use PreExposureFlush", QSICode::NotSupported);
}

int QSICameraEngine::get_LegacyShutterSetting(int &) {
    return fail("No longer support.  Use ShutterPriority", QSICode::NotSupported);
}

int QSICameraEngine::put_LegacyShutterSetting(int) {
    return fail("No longer support.  Use ShutterPriority", QSICode::NotSupported);
}

// ---- Filter wheel ----

int QSICameraEngine::checkWheel(const char *notConnectedText, const char *noWheelText) {
    // Needs a connection and a wheel with at least one filter in the cached details.
    if (int result = checkConnected(notConnectedText))
        return result;
    bool present = false;
    {
        std::lock_guard guard(fields_);
        present = details_.HasFilter && details_.NumFilters >= 1;
    }
    return present ? 0 : fail(noWheelText, QSICode::NoFilter);
}

// Copies the wheel under fields_ and saves it outside the lock, keyed by the selected serial.
void QSICameraEngine::saveCurrentWheel() {
    FilterWheel wheel;
    std::string serial;
    {
        std::lock_guard guard(fields_);
        wheel = currentAdv_.FilterWheel;
        serial = selectedSerial_;
    }
    wheel.Save(serial);
}

// Uses the registry's rule for storable values; a name failing it is refused before anything
// changes.
bool QSICameraEngine::storableName(const std::string &name) {
    return QSIRegistry::IsStorableValue(name);
}

int QSICameraEngine::invalidName() {
    return fail("Invalid name", QSICode::NotSupported);
}

int QSICameraEngine::get_FilterCount(int &count) {
    if (int result = checkWheel())
        return result;
    std::lock_guard guard(fields_);
    count = details_.NumFilters;
    return 0;
}

int QSICameraEngine::get_Names(std::vector<std::string> &names) {
    if (int result = checkWheel())
        return result;
    std::lock_guard guard(fields_);
    names.clear();
    for (const Filter &filter : currentAdv_.FilterWheel.Filters)
        names.push_back(filter.Name);
    return 0;
}

int QSICameraEngine::put_Names(std::vector<std::string> names) {
    if (int result = checkWheel())
        return result;
    bool storable = false;
    {
        std::lock_guard guard(fields_);
        std::vector<Filter> &filters = currentAdv_.FilterWheel.Filters;
        // n is the smallest of slot count, stored filters and names given: 5 names for a 7-slot
        // wheel rename slots 0 to 4, and extra names are ignored.
        const size_t n = std::min({static_cast<size_t>(details_.NumFilters), filters.size(), names.size()});
        // Every name is checked before any is written, so one refused name leaves all names
        // unchanged.
        storable = std::all_of(names.begin(), names.begin() + static_cast<long>(n), storableName);
        for (size_t i = 0; storable && i < n; ++i)
            filters[i].Name = names[i];
    }
    if (!storable)
        return invalidName();
    saveCurrentWheel();
    return 0;
}

int QSICameraEngine::get_FocusOffset(std::vector<int64_t> &offsets) {
    if (int result = checkWheel("Not connected", "No filter wheel"))
        return result;
    std::lock_guard guard(fields_);
    offsets.clear();
    for (const Filter &filter : currentAdv_.FilterWheel.Filters)
        offsets.push_back(filter.Offset);
    return 0;
}

// Offsets are cut to 32 bits and stored without further checks.
int QSICameraEngine::put_FocusOffset(std::vector<int64_t> offsets) {
    if (int result = checkWheel())
        return result;
    {
        std::lock_guard guard(fields_);
        std::vector<Filter> &filters = currentAdv_.FilterWheel.Filters;
        const size_t n = std::min({static_cast<size_t>(details_.NumFilters), filters.size(), offsets.size()});
        for (size_t i = 0; i < n; ++i)
            filters[i].Offset = static_cast<int32_t>(offsets[i]);
    }
    saveCurrentWheel();
    return 0;
}

int QSICameraEngine::get_Filters(std::vector<Filter> &filters) {
    if (int result = checkWheel("Not connected", "No filter wheel"))
        return result;
    std::lock_guard guard(fields_);
    filters = currentAdv_.FilterWheel.Filters;
    return 0;
}

int QSICameraEngine::put_Filters(std::vector<Filter> filters) {
    if (int result = checkWheel())
        return result;
    bool storable = false;
    {
        std::lock_guard guard(fields_);
        std::vector<Filter> &current = currentAdv_.FilterWheel.Filters;
        // Whole filter entries, names and offsets alike, replace the first n stored entries after
        // every name in range has been checked.
        const size_t n = std::min(current.size(), filters.size());
        storable = std::all_of(filters.begin(), filters.begin() + static_cast<long>(n),
                               [](const Filter &filter) { return storableName(filter.Name); });
        for (size_t i = 0; storable && i < n; ++i)
            current[i] = filters[i];
    }
    if (!storable)
        return invalidName();
    saveCurrentWheel();
    return 0;
}

// Reports -1 while the wheel moves; otherwise the position the camera reports.
int QSICameraEngine::get_Position(short &position) {
    if (int result = checkWheel())
        return result;
    if (int result = checkPending())
        return result;
    int state = 0;
    bool shutter = false, moving = false;
    int result = command([&](QSI_Interface &qsi) { return qsi.GetDeviceState(state, shutter, moving); });
    if (result != 0)
        return fail("Filter Wheel Get Status Failed", result);
    if (moving) {
        position = -1;
        return 0;
    }
    int at = 0;
    result = command([&](QSI_Interface &qsi) { return qsi.GetFilterPosition(at); });
    if (result != 0)
        return fail("Cannot Get Filter Position", result);
    position = static_cast<short>(at);
    return 0;
}

int QSICameraEngine::put_Position(short position) {
    if (int result = checkConnectedAndPending())
        return result;
    int filters = 0;
    {
        std::lock_guard guard(fields_);
        filters = details_.NumFilters;
    }
    // Accepts 0 to NumFilters - 1: with 5 filters, 0 to 4; with none, every position fails.
    if (position < 0 || position > filters - 1)
        return fail("Invalid Filter Number", QSICode::InvalidFilterNumber);
    const int result = command([&](QSI_Interface &qsi) { return qsi.SetFilterWheel(position); });
    if (result != 0)
        return fail("Cannot Set Filter", result);
    return 0;
}

// Lists the wheel records stored for the selected serial with this slot count.
int QSICameraEngine::get_FilterWheelNames(std::vector<std::string> &names) {
    if (int result = checkConnected())
        return result;
    std::string serial;
    int positions = 0;
    {
        std::lock_guard guard(fields_);
        serial = selectedSerial_;
        positions = details_.NumFilters;
    }
    std::vector<FilterWheel> wheels;
    FilterWheel::GetWheels(serial, wheels, positions);
    names.clear();
    for (const FilterWheel &wheel : wheels)
        names.push_back(wheel.Name);
    return 0;
}

int QSICameraEngine::get_FilterWheelName(std::string &name) {
    if (int result = checkConnected())
        return result;
    std::lock_guard guard(fields_);
    name = currentAdv_.FilterWheel.Name;
    return 0;
}

int QSICameraEngine::put_FilterWheelName(std::string name) {
    if (int result = checkConnected())
        return result;
    // The name must pass as both a value and a key. The named wheel is then loaded into the
    // current settings and recorded as this role's selection; nothing is sent to the camera.
    if (!storableName(name) || !QSIRegistry::IsStorableKey(name))
        return invalidName();
    std::string serial;
    int positions = 0;
    bool isMain = true;
    {
        std::lock_guard guard(fields_);
        serial = selectedSerial_;
        positions = details_.NumFilters;
        isMain = isMainCamera_;
    }
    FilterWheel wheel(positions);
    wheel.Load(serial, name, positions);
    {
        std::lock_guard guard(fields_);
        currentAdv_.FilterWheel = wheel;
    }
    QSIRegistry registry;
    registry.StoreSelectedFilterWheel(serial, isMain, name);
    return 0;
}

int QSICameraEngine::NewFilterWheel(std::string name) {
    if (int result = checkConnected())
        return result;
    std::string serial;
    int positions = 0;
    bool isMain = true;
    {
        std::lock_guard guard(fields_);
        serial = selectedSerial_;
        positions = details_.NumFilters;
        isMain = isMainCamera_;
    }
    // Beyond the name checks, the wheel's section path, built from serial and name, must be
    // storable too.
    if (!storableName(name) || !QSIRegistry::IsStorableKey(name) ||
        !QSIRegistry::IsStorableSection("SOFTWARE/QSI/" + serial + "/FilterWheels/" + name))
        return invalidName();
    FilterWheel wheel(positions);
    wheel.Name = name;
    // The new blank wheel is saved and selected in the registry, while the current settings keep
    // the wheel already loaded.
    wheel.Save(serial);
    QSIRegistry registry;
    registry.StoreSelectedFilterWheel(serial, isMain, name);
    return 0;
}

int QSICameraEngine::DeleteFilterWheel(std::string name) {
    if (int result = checkConnected())
        return result;
    if (!storableName(name) || !QSIRegistry::IsStorableKey(name))
        return invalidName();
    std::string serial;
    int positions = 0;
    {
        std::lock_guard guard(fields_);
        serial = selectedSerial_;
        positions = details_.NumFilters;
    }
    FilterWheel wheel;
    // Loaded first, so Delete acts on the stored record of that name.
    wheel.Load(serial, name, positions);
    wheel.Delete(serial);
    std::lock_guard guard(fields_);
    // If the deleted wheel was the current one, a blank wheel of the same slot count takes its
    // place.
    if (currentAdv_.FilterWheel.Name == name)
        currentAdv_.FilterWheel = FilterWheel(positions);
    return 0;
}

// ---- Identity, capabilities, mode byte ----

int QSICameraEngine::get_DriverInfo(std::string &text) {
    text = driverInfo;
    return 0;
}

int QSICameraEngine::get_ModelName(std::string &text) {
    std::lock_guard guard(fields_);
    text = details_.ModelName;
    return 0;
}

// Answers from the cached model base number after the connection and pending checks.
int QSICameraEngine::get_CanSetGain(bool &can) {
    if (int result = checkConnectedAndPending())
        return result;
    std::lock_guard guard(fields_);
    can = !among(details_.ModelBaseNumber, noGainModels);
    return 0;
}

// Reads the AltMode1 byte and tests one bit: mode 0x03 gives true for both 0x01 and 0x02.
int QSICameraEngine::readModeBit(uint8_t bit, bool &on) {
    if (int result = checkConnected())
        return result;
    uint8_t mode = 0;
    const int result = command([&](QSI_Interface &qsi) { return qsi.GetAltMode1(mode); });
    if (result != 0)
        return fail("Cannot get AltMode1", result);
    on = (mode & bit) != 0;
    return 0;
}

// Read-modify-write in two separate exchanges: with mode 0x05, setting 0x02 sends 0x07 and
// clearing 0x04 sends 0x01. Callers supply the connection check.
int QSICameraEngine::alterMode(uint8_t bit, bool on) {
    uint8_t mode = 0;
    int result = command([&](QSI_Interface &qsi) { return qsi.GetAltMode1(mode); });
    if (result != 0)
        return fail("Cannot get AltMode1", result);
    mode = on ? static_cast<uint8_t>(mode | bit) : static_cast<uint8_t>(mode & ~bit);
    result = command([&](QSI_Interface &qsi) { return qsi.SetAltMode1(mode); });
    if (result != 0)
        return fail("Cannot set AltMode1", result);
    return 0;
}

int QSICameraEngine::get_AltMode1Bit0(bool &on) {
    return readModeBit(0x01, on);
}

int QSICameraEngine::get_ManualShutterMode(bool &on) {
    return readModeBit(0x02, on);
}

int QSICameraEngine::put_AltMode1Bit0(bool on) {
    if (int result = checkConnected())
        return result;
    return alterMode(0x01, on);
}

// get_HasShutter supplies the connection check.
int QSICameraEngine::put_ManualShutterMode(bool on) {
    bool shutter = false;
    if (int result = get_HasShutter(shutter))
        return result;
    if (!shutter)
        return fail("No Shutter Installed", QSICode::NotSupported);
    return alterMode(0x02, on);
}

int QSICameraEngine::put_ManualShutterOpen(bool open) {
    bool shutter = false;
    if (int result = get_HasShutter(shutter))
        return result;
    if (!shutter)
        return fail("No Shutter Installed", QSICode::NotSupported);
    // Writes the whole byte, 0x10 to open and 0x20 to close, without reading the current mode.
    const uint8_t mode = open ? 0x10 : 0x20;
    const int result = command([&](QSI_Interface &qsi) { return qsi.SetAltMode1(mode); });
    if (result != 0)
        return fail("Cannot set AltMode1", result);
    return 0;
}

int QSICameraEngine::put_AltMode1Bit2(bool on) {
    if (int result = checkConnected())
        return result;
    bool refused = false;
    {
        std::lock_guard guard(fields_);
        // Refused for model base number 520 only.
        refused = details_.ModelBaseNumber == "520";
    }
    if (refused)
        return fail("Feature not available on the currect camera model", QSICode::NotSupported);
    return alterMode(0x04, on);
}

// ---- Raw transport and hot-pixel map ----

int QSICameraEngine::rawCall(const char *failedText, const std::function<int(QSI_Interface &)> &call) {
    // Raw transport calls check the connection but not the pending result, so they still run after
    // a failed command; their own result becomes pending.
    if (int result = checkConnected())
        return result;
    const int result = command(call);
    if (result != 0)
        return fail(failedText, result);
    return 0;
}

int QSICameraEngine::QSIRead(uint8_t *buffer, int count, int &bytesRead) {
    return rawCall("Read Error", [&](QSI_Interface &qsi) { return qsi.QSIRead(buffer, count, bytesRead); });
}

int QSICameraEngine::QSIWrite(const uint8_t *buffer, int count, int &bytesWritten) {
    return rawCall("Write Error",
                   [&](QSI_Interface &qsi) { return qsi.QSIWrite(buffer, count, bytesWritten); });
}

int QSICameraEngine::QSIReadDataAvailable(int &count) {
    return rawCall("Cannot get read data available",
                   [&](QSI_Interface &qsi) { return qsi.QSIReadDataAvailable(count); });
}

int QSICameraEngine::QSIWriteDataPending(int &count) {
    return rawCall("Cannot get write data pending",
                   [&](QSI_Interface &qsi) { return qsi.QSIWriteDataPending(count); });
}

int QSICameraEngine::QSIReadTimeout(int milliseconds) {
    return rawCall("Cannot set read timeout",
                   [&](QSI_Interface &qsi) { return qsi.QSIReadTimeout(milliseconds); });
}

int QSICameraEngine::QSIWriteTimeout(int milliseconds) {
    return rawCall("Cannot set write timeout",
                   [&](QSI_Interface &qsi) { return qsi.QSIWriteTimeout(milliseconds); });
}

// Hot-pixel settings live in the interface and are saved at once, under the camera lock.
int QSICameraEngine::put_EnableHotPixelMapping(bool on) {
    if (int result = checkConnected())
        return result;
    std::lock_guard camera(QSICameraLock);
    qsi_.HotPixels.Enable = on;
    qsi_.HotPixels.Save();
    return 0;
}

int QSICameraEngine::get_EnableHotPixelMapping(bool &on) {
    if (int result = checkConnected())
        return result;
    std::lock_guard camera(QSICameraLock);
    on = qsi_.HotPixels.Enable;
    return 0;
}

int QSICameraEngine::put_HotPixelMap(std::vector<HotPixel> pixels) {
    if (int result = checkConnected())
        return result;
    std::lock_guard camera(QSICameraLock);
    qsi_.HotPixels.SetPixels(pixels);
    qsi_.HotPixels.Save();
    return 0;
}

int QSICameraEngine::get_HotPixelMap(std::vector<HotPixel> &pixels) {
    if (int result = checkConnected())
        return result;
    std::lock_guard camera(QSICameraLock);
    pixels = qsi_.HotPixels.GetPixels();
    return 0;
}

// ---- High-speed readout, flush, triggers, auxiliary readings ----

int QSICameraEngine::get_PCBTemperature(double &celsius) {
    // Like get_CCDTemperature, a pending result is reported once and cleared before the query.
    if (int result = checkConnected())
        return result;
    int32_t pending = 0;
    bool extended = false;
    {
        std::lock_guard guard(fields_);
        pending = pendingResult_;
        pendingResult_ = 0;
        extended = details_.HasGetTemperatureEx;
    }
    if (pending != 0)
        return fail("Camera Error", pending);
    int cooler = 0;
    double cold = 0, hot = 0, pcb = 0;
    uint16_t power = 0;
    // Starts as NotSupported, so a camera without the extended temperature query fails with that
    // code, which is stored as pending as well.
    int result = QSICode::NotSupported;
    if (extended)
        result = command(
            [&](QSI_Interface &qsi) { return qsi.GetTemperatureEx(cooler, cold, hot, power, pcb, false); });
    else {
        std::lock_guard guard(fields_);
        pendingResult_ = result;
    }
    if (result != 0)
        return fail("Cannot Get PCB Temperature", result);
    celsius = pcb;
    return 0;
}

// Validates with the high-speed rules, then starts with the shutter open and the extended duration
// split. The image is read in the same lock hold as the exposure reply. The copy into pixels then
// happens in copyImage, whose readout finds nothing owed and returns at once.
int QSICameraEngine::StartHSRExposure(double seconds, uint16_t *pixels) {
    if (int result = checkConnectedAndPending())
        return result;
    bool hsr = false;
    {
        std::lock_guard guard(fields_);
        hsr = details_.HasHSRExposure;
    }
    if (!hsr)
        return fail("Not Supported On This Model", QSICode::NotSupported);
    Failure failure;
    if (!validate(seconds, true, failure))
        return fail(failure);
    const ExposureSettings exposure = prepareStart(seconds, true, true);
    bool started = false;
    {
        // The exposure's reply is followed by the image and overscan stream: one hold for both.
        std::lock_guard camera(QSICameraLock);
        AutoZeroData data;
        const int result = qsi_.HSRExposure(exposure, data);
        {
            std::lock_guard guard(fields_);
            pendingResult_ = result;
            if (result == 0) {
                autoZero_ = data;
                markStarted(exposure);
                // The buffer user is counted before the readout, for the same reason as in
                // copyImage.
                ++bufferUsers_;
                started = true;
            }
        }
        if (!started)
            failure = {"Cannot Start HSR Exposure", result};
        else {
            readout(false, failure);
            std::lock_guard guard(fields_);
            --bufferUsers_;
            bufferFree_.notify_all();
        }
    }
    if (!started)
        return fail(failure);
    // With exceptions off, the readout failure is recorded here, and the copy below then ends as
    // No Image Available since no image reached the buffer.
    if (failure.code != 0)
        fail(failure);
    return copyImage(pixels);
}

int QSICameraEngine::put_HSRMode(bool on) {
    if (int result = checkConnected())
        return result;
    bool hsr = false;
    {
        std::lock_guard guard(fields_);
        hsr = details_.HasHSRExposure;
    }
    if (!hsr)
        return fail("Not Supported On This Model", QSICode::NotSupported);
    // Uses exchange, so the result is not kept as pending.
    const int result = exchange([&](QSI_Interface &qsi) { return qsi.SetHSRMode(on); });
    if (result != 0)
        return fail("Cannot Set HSR Mode", result);
    return 0;
}

int QSICameraEngine::Flush() {
    if (int result = checkConnected())
        return result;
    bool extended = false;
    {
        std::lock_guard guard(fields_);
        extended = details_.HasStartExposureEx;
    }
    ExposureSettings flush;
    // A 1 by 1, zero-duration, shutter-closed fast exposure.
    flush.Duration = 0;
    flush.ColumnsToRead = 1;
    flush.RowsToRead = 1;
    flush.OpenShutter = false;
    flush.FastReadout = true;
    int result = command(
        [&](QSI_Interface &qsi) { return extended ? qsi.StartExposureEx(flush) : qsi.StartExposure(flush); });
    if (result != 0)
        return fail("Error Flushing Camera", result);
    // Polls the mapped camera state until it is 0 or 5, failing with Unrecoverable once the
    // deadline QSIPlatform::Limit(60000) yields has passed.
    const auto deadline = std::chrono::steady_clock::now() + QSIPlatform::Limit(60000);
    for (;;) {
        int state = 0;
        result = get_CameraState(state);
        if (result != 0)
            return result;
        if (state == 0 || state == 5)
            return 0;
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("Error Flushing Camera", QSICode::Unrecoverable);
    }
}

// Maps any failing result to Unrecoverable, except that result 340000 with notSupported set
// reports NotSupported instead. Uses exchange, so nothing is kept pending.
int QSICameraEngine::triggerMode(uint8_t mode, uint8_t polarity, const char *failedText, bool notSupported) {
    if (int result = checkConnected())
        return result;
    bool trigger = false;
    {
        std::lock_guard guard(fields_);
        trigger = details_.HasBasicHWTrigger;
    }
    if (!trigger)
        return fail("Not Supported On This Model", QSICode::NotSupported);
    const int result = exchange([&](QSI_Interface &qsi) { return qsi.ExtTrigMode(mode, polarity); });
    if (result == 340000 && notSupported)
        return fail("Not Supported On This Model", QSICode::NotSupported);
    if (result != 0)
        return fail(failedText, QSICode::Unrecoverable);
    return 0;
}

int QSICameraEngine::EnableTriggerMode(int mode, int polarity) {
    return triggerMode(static_cast<uint8_t>(mode), static_cast<uint8_t>(polarity),
                       "Enable Trigger Mode failed.", true);
}

int QSICameraEngine::TerminatePendingTrigger() {
    // Sends mode 2 with polarity 0; CancelTriggerMode sends mode 0.
    return triggerMode(2, 0, "Terminate Pending Trigger failed.", false);
}

int QSICameraEngine::CancelTriggerMode() {
    return triggerMode(0, 0, "Cancel External Trigger Mode failed.", false);
}

int QSICameraEngine::get_ShutterState(int &state) {
    if (int result = checkConnected())
        return result;
    uint32_t raw = 0;
    const int result = exchange([&](QSI_Interface &qsi) { return qsi.GetShutterState(raw); });
    if (result != 0)
        return fail("Get Shutter State failed.", QSICode::Unrecoverable);
    // Only the low three bits are reported: raw 0x0D gives 5.
    state = static_cast<int>(raw & 7);
    return 0;
}
