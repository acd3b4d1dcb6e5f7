/*
 * Answers QSI commands for tests. Teach registers one handler for each code in the rule table, and
 * all of them route to answer. answer checks the request (check records anything malformed) and
 * applies the silence settings and the unknown-command list. It then builds the normal reply
 * payload and any trailing pixel stream with payloadFor, and lets a per-command fault change or
 * replace the result. payloadFor updates the record for setting commands and keeps the last
 * exposure request, which imageStream decodes into pixels. nextState takes each state answer from
 * the timeline, whose clock restarts at every exposure, or else from States one by one.
 */
#include "EmulatedQSICamera.h"

#include "SensorPattern.h"

#include "QSIPlatform.h"

#include <algorithm>
#include <cstdio>

namespace {
// Lengths and indices count from request byte 2, because check drops the code byte and the one
// after it.
struct Rule {
    int length;                // request payload bytes
    std::vector<int> booleans; // payload indices holding 0xFF or 0x00
    std::vector<int> advFlags; // payload indices holding 0x01 or 0x00
};

// The request side of the command table.
const std::map<uint8_t, Rule> &rules() {
    // Only these codes are taught by Teach. check looks a code up with at(), which throws for any
    // code missing here.
    static const std::map<uint8_t, Rule> table = {
        {0x41, {0, {}, {}}},
        {0x42, {0, {}, {}}},
        {0x43, {16, {13, 14, 15}, {}}},
        {0x44, {2, {}, {}}},
        {0x45, {0, {}, {}}},
        {0x46, {4, {0, 1}, {}}},
        {0x47, {0, {}, {}}},
        {0x48, {4, {}, {}}},
        {0x49, {0, {}, {}}},
        {0x4A, {1, {}, {}}},
        {0x4B, {0, {}, {}}},
        {0x4C, {0, {}, {}}},
        {0x4D, {9, {}, {0, 1, 7, 8}}},
        {0x4E, {0, {}, {}}},
        {0x4F, {1, {}, {}}},
        {0x50, {0, {}, {}}},
        {0x51, {0, {}, {}}},
        {0x52, {1, {0}, {}}},
        {0x53, {0, {}, {}}},
        {0x54, {0, {}, {}}},
        {0x55, {0, {}, {}}},
        {0x56, {0, {}, {}}},
        {0x57, {0, {}, {}}},
        {0x58, {0, {}, {}}},
        {0x59, {24, {16, 17, 18, 19, 20, 23}, {}}},
        {0x5A, {2, {}, {}}},
        {0x5B, {0, {}, {}}},
        {0x5C, {0, {}, {}}},
        {0x5E, {1, {0}, {}}},
        {0x5F, {24, {16, 17, 18, 19, 20, 23}, {}}},
        {0x60, {2, {}, {}}},
        {0x65, {1, {}, {}}},
        {0x6A, {0, {}, {}}},
        {0x71, {1, {}, {}}},
    };
    return table;
}

// Writes high byte first and keeps only 16 bits, so a temperature of -1050 goes out as FB E6.
void put16(std::vector<uint8_t> &out, int value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Reads high byte first. The caller must keep at + 1 inside `bytes`.
int u16(const std::vector<uint8_t> &bytes, size_t at) {
    return bytes[at] << 8 | bytes[at + 1];
}

// Pads with zero bytes or cuts the text to `width`: "683" in 32 bytes is 3 characters followed by
// 29 zeros.
void putText(std::vector<uint8_t> &out, const std::string &text, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}
} // namespace

uint16_t ImagePixel(int x, int y) {
    // For example, (2, 1) gives 6 + 1000 + 7 = 1013. Large positions wrap modulo 65536.
    return static_cast<uint16_t>(x * 3 + y * 1000 + 7);
}

// A request under 16 bytes gives the default exposure. The duration is 24-bit big-endian in bytes
// 2 to 4.
EmulatedExposure DecodeExposure(const std::vector<uint8_t> &request) {
    EmulatedExposure e;
    if (request.size() < 16)
        return e;
    e.command = request[0];
    // 0x59 and 0x5F carry an extra duration byte and 16-bit binning factors; 0x43 has neither and
    // uses one byte for each binning factor.
    const bool longForm = e.command != 0x43;
    e.duration = request[2] << 16 | request[3] << 8 | request[4];
    size_t at = 5;
    if (longForm)
        e.durationUSec = request[at++];
    e.startX = u16(request, at);
    e.startY = u16(request, at + 2);
    e.columns = u16(request, at + 4);
    e.rows = u16(request, at + 6);
    at += 8;
    if (longForm) {
        e.binY = u16(request, at);
        e.binX = u16(request, at + 2);
        at += 4;
    } else {
        e.binY = request[at];
        e.binX = request[at + 1];
        at += 2;
    }
    e.openShutter = request[at] != 0;
    e.fastReadout = request[at + 1] != 0;
    return e;
}

uint16_t FramePixel(const EmulatedExposure &e, int x, int y) {
    // For example, binX = 2, binY = 1 with 0x5F shifts every pixel by 101 + 0 + 5000 = 5101, so
    // position (0, 0) reads 7 + 5101 = 5108.
    const int shift = (e.binX - 1) * 101 + (e.binY - 1) * 13 + (e.command == 0x5F ? 5000 : 0);
    return static_cast<uint16_t>(ImagePixel(e.startX + x, e.startY + y) + shift);
}

void EmulatedQSICamera::Teach(QSICameraSide &side, std::function<void()> unplug) {
    unplug_ = std::move(unplug);
    // The timeline clock starts here, so a Timeline already applies before the first exposure. The
    // handlers capture `this`, so the camera must outlive their use.
    timelineStartMs_ = QSIPlatform::DeviceNowMs();
    for (const auto &[code, rule] : rules())
        side.On(code, [this](const std::vector<uint8_t> &request) { return answer(request); });
}

void EmulatedQSICamera::SetModelBlock(uint8_t series, uint8_t sizeCode) {
    Record.Eeprom[568] = series;
    Record.Eeprom[559] = sizeCode;
    Record.Eeprom[558] = 0; // no colour
    Record.Eeprom[562] = 3; // wheel
    Record.Eeprom[563] = 3; // shutter
    Record.Eeprom[557] = 0;
    Record.Eeprom[554] = 0;
}

void EmulatedQSICamera::SetVersions(const std::string &hardware, const std::string &firmware) {
    // Each version text fills 8 bytes, at addresses 24 to 31 for hardware and 32 to 39 for
    // firmware. A shorter text is padded with zeros and a longer one is cut after 8 characters.
    for (uint16_t i = 0; i < 8; ++i) {
        Record.Eeprom[static_cast<uint16_t>(24 + i)] =
            i < hardware.size() ? static_cast<uint8_t>(hardware[i]) : 0;
        Record.Eeprom[static_cast<uint16_t>(32 + i)] =
            i < firmware.size() ? static_cast<uint8_t>(firmware[i]) : 0;
    }
}

void EmulatedQSICamera::check(const std::vector<uint8_t> &request) {
    char name[8];
    std::snprintf(name, sizeof name, "0x%02X", request[0]);
    // The request's code must be in the rule table. One request can add several Malformed entries.
    const Rule &rule = rules().at(request[0]);
    const std::vector<uint8_t> payload(request.begin() + 2, request.end());
    auto fail = [&](const std::string &why) { Malformed.push_back(std::string(name) + ": " + why); };
    if (static_cast<int>(payload.size()) != rule.length) {
        fail("payload length " + std::to_string(payload.size()));
        // Returning early on a wrong length keeps the index checks below inside the payload.
        return;
    }
    for (int i : rule.booleans)
        if (payload[static_cast<size_t>(i)] != 0xFF && payload[static_cast<size_t>(i)] != 0x00)
            fail("boolean at " + std::to_string(i));
    for (int i : rule.advFlags)
        if (payload[static_cast<size_t>(i)] > 1)
            fail("setting flag at " + std::to_string(i));
    if (request[0] == 0x44 && (payload[0] != 0 || payload[1] != 0))
        fail("abort bytes not zero");
    // Only a request with both pulse lengths non-zero fails; one pulse or none passes.
    if (request[0] == 0x48 && u16(payload, 0) != 0 && u16(payload, 2) != 0)
        fail("both relay pulses");
    if (request[0] == 0x65 && (payload[0] < 1 || payload[0] > 254))
        fail("burst count");
}

std::array<uint8_t, 3> EmulatedQSICamera::nextState() {
    if (!Record.Timeline.empty()) {
        // The answer comes from the first entry not yet over. With entries {100 ms, exposing} and
        // {300 ms, reading}, 150 ms after the start gives reading, and so does anything past 300
        // ms.
        const double elapsed = QSIPlatform::DeviceNowMs() - timelineStartMs_;
        for (const auto &entry : Record.Timeline)
            if (elapsed < entry.untilMs)
                return entry.state;
        return Record.Timeline.back().state;
    }
    // The clamp repeats the last state once the index passes the end. The index keeps counting and
    // is never reset.
    const auto &state = Record.States[std::min(stateIndex_, Record.States.size() - 1)];
    ++stateIndex_;
    return state;
}

std::vector<uint8_t> EmulatedQSICamera::imageStream() const {
    std::vector<uint8_t> bytes;
    if (LastExposure.empty())
        return bytes;
    const EmulatedExposure exposure = DecodeExposure(LastExposure);
    // Pixels go out low byte first, columns x rows x 2 bytes. misfitFrame is given the row length
    // in bytes so it can add or remove ImageExtraRows rows.
    bytes.reserve(static_cast<size_t>(exposure.columns) * static_cast<size_t>(exposure.rows) * 2);
    for (int y = 0; y < exposure.rows; ++y)
        for (int x = 0; x < exposure.columns; ++x) {
            const uint16_t value = FramePixel(exposure, x, y);
            bytes.push_back(static_cast<uint8_t>(value & 0xFF));
            bytes.push_back(static_cast<uint8_t>(value >> 8));
        }
    misfitFrame(bytes, static_cast<size_t>(exposure.columns) * 2, ImageExtraRows);
    return bytes;
}

std::vector<uint8_t> EmulatedQSICamera::overscanStream() const {
    std::vector<uint8_t> bytes;
    for (uint16_t value : Record.Overscan) {
        bytes.push_back(static_cast<uint8_t>(value & 0xFF));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    }
    return bytes;
}

// Every path except a rejected EEPROM address appends the status byte 0. Only 0x45, 0x4E and 0x5F
// fill `stream`.
std::vector<uint8_t> EmulatedQSICamera::payloadFor(const std::vector<uint8_t> &request,
                                                   std::vector<uint8_t> &stream) {
    const EmulatedCameraRecord &r = Record;
    std::vector<uint8_t> out;
    auto autoZero = [&] {
        out.push_back(r.ZeroEnable ? 1 : 0);
        put16(out, r.ZeroLevel);
        put16(out, static_cast<int>(r.Overscan.size()));
    };
    switch (request[0]) {
    case 0x41:
        out.push_back(1); // a camera
        out.push_back(r.HasShutter);
        out.push_back(r.HasFilter);
        out.push_back(r.HasRelays);
        out.push_back(r.HasTempReg);
        put16(out, r.Columns);
        put16(out, r.Rows);
        put16(out, r.XAspect);
        put16(out, r.YAspect);
        out.push_back(r.MaxHBinning);
        out.push_back(r.MaxVBinning);
        out.push_back(r.AsymBin);
        out.push_back(r.TwoTimesBinning);
        put16(out, r.RowsPerBlock);
        out.push_back(r.ControlEachBlock);
        out.push_back(r.NumFilters);
        putText(out, r.ModelNumber, 32);
        putText(out, r.ModelName, 32);
        putText(out, r.SerialNumber, 16);
        break;
    case 0x42: {
        auto state = nextState();
        // Once a jam with no stop has been met, the wheel-moving byte stays 1 whatever the
        // timeline or States say; nothing in this code clears it.
        if (wheelStuck_)
            state[2] = 1;
        out.assign(state.begin(), state.end());
        break;
    }
    case 0x43:
    case 0x59:
        // These exposures only store the request and restart the timeline. Their image is streamed
        // later, by 0x45.
        LastExposure = request;
        timelineStartMs_ = QSIPlatform::DeviceNowMs();
        break;
    case 0x45:
        stream = imageStream();
        break;
    case 0x47:
        out.push_back(r.CoolerState);
        put16(out, r.CcdTemperature);
        put16(out, r.BodyTemperature);
        put16(out, r.CoolerPower);
        break;
    case 0x49:
        out.push_back(r.RelayDone);
        break;
    case 0x4A:
        // Byte 2 is the target slot. A jam with a stop moves the wheel to that stop. Without one
        // the position stays where it was and the wheel is stuck from then on.
        if (Record.Jam && Record.Jam->Target == request[2]) {
            if (Record.Jam->StopsAt)
                Record.FilterPosition = *Record.Jam->StopsAt;
            else
                wheelStuck_ = true;
        } else {
            Record.FilterPosition = request[2];
        }
        break;
    case 0x4C:
        out.assign(r.Advanced.begin(), r.Advanced.end());
        break;
    case 0x4E:
        autoZero();
        stream = overscanStream();
        break;
    case 0x4F:
        Record.AltMode1 = request[2];
        break;
    case 0x50:
        out.push_back(r.AltMode1);
        break;
    case 0x51:
        put16(out, r.SetPoint);
        break;
    case 0x54:
        // The low 24 bits of LastExposure, high byte first.
        out = {static_cast<uint8_t>(r.LastExposure >> 16), static_cast<uint8_t>(r.LastExposure >> 8),
               static_cast<uint8_t>(r.LastExposure)};
        break;
    case 0x55:
        out.push_back(r.CanAbort);
        break;
    case 0x56:
        out.push_back(r.CanStop);
        break;
    case 0x57:
        out.push_back(r.FilterPosition);
        break;
    case 0x58:
        put16(out, r.MaxADU);
        put16(out, r.EADUx1000);
        put16(out, r.FullWellDiv100);
        put16(out, r.MinExposure);
        put16(out, r.MaxExposure);
        break;
    case 0x5B:
        out.push_back(r.CoolerState);
        put16(out, r.CcdTemperature);
        put16(out, r.BodyTemperature);
        put16(out, r.PcbTemperature);
        put16(out, r.CoolerPower);
        break;
    case 0x5C:
        out = r.Features;
        break;
    // The high-speed exposure replies at once: the payload holds the auto-zero fields, and the
    // stream is the image immediately followed by the overscan.
    case 0x5F:
        LastExposure = request;
        timelineStartMs_ = QSIPlatform::DeviceNowMs();
        autoZero();
        stream = imageStream();
        {
            const auto overscan = overscanStream();
            stream.insert(stream.end(), overscan.begin(), overscan.end());
        }
        break;
    case 0x60: {
        // The address is big-endian in payload bytes 0 and 1. An unlisted address answers value 0
        // and status 1 and returns before the success status is added.
        auto found = r.Eeprom.find(static_cast<uint16_t>(u16(request, 2)));
        if (found == r.Eeprom.end()) {
            out.push_back(0);
            out.push_back(1); // rejected address
            return out;
        }
        out.push_back(found->second);
        break;
    }
    case 0x65:
        // Answers `count` bytes. Count 3 with override {1: 0xAA} gives 00 AA 02.
        for (int i = 0; i < request[2]; ++i) {
            auto found = r.BurstOverride.find(i);
            out.push_back(found != r.BurstOverride.end() ? found->second : static_cast<uint8_t>(i));
        }
        break;
    case 0x6A:
        out.push_back(r.ShutterState);
        break;
    default:
        break; // commands whose reply is the status byte alone
    }
    out.push_back(0); // status: success
    return out;
}

CameraAnswer EmulatedQSICamera::answer(const std::vector<uint8_t> &request) {
    const uint8_t code = request[0];
    // The check runs first, so a request is validated even when it will get no answer.
    check(request);
    CameraAnswer silence;
    // This test comes before the silence check, so the move that triggers the silence gets no
    // answer itself.
    if (code == 0x4A && request.size() > 2 && SilentFromMoveTo >= 0 && request[2] == SilentFromMoveTo)
        Silent = true;
    if (Silent) {
        ++SilentRequests;
        return silence;
    }
    // Unknown codes and an empty Features list get no answer, but they do not count as silent
    // requests.
    if (std::find(Record.Unknown.begin(), Record.Unknown.end(), code) != Record.Unknown.end())
        return silence;
    if (code == 0x5C && Record.Features.empty())
        return silence;
    std::vector<uint8_t> stream;
    // payloadFor runs before any fault, so its effects (a stored exposure, a moved wheel) take
    // place even when a fault then withholds the answer.
    std::vector<uint8_t> payload = payloadFor(request, stream);
    // Set after the reply is built, so this exposure is still answered.
    if (SilentAfterExposure && (code == 0x43 || code == 0x59 || code == 0x5F))
        Silent = true; // from the next request on
    auto found = Faults.find(code);
    // remaining 0 means the fault is used up. The default of -1 is never decremented, because only
    // values above 0 are, so such a fault applies to every request.
    if (found == Faults.end() || found->second.remaining == 0)
        return CameraAnswer::Reply(code, payload).Then(stream);
    CommandFault &fault = found->second;
    // These requests are answered normally and do not use up `remaining`.
    if (fault.passFirst > 0) {
        --fault.passFirst;
        return CameraAnswer::Reply(code, payload).Then(stream);
    }
    if (fault.remaining > 0)
        --fault.remaining;
    // An unplug fault calls the unplug callback, when one was given to Teach, each time it
    // applies, and never answers.
    if (fault.unplug) {
        if (unplug_)
            unplug_();
        return silence;
    }
    if (fault.silentFirst > 0) {
        --fault.silentFirst;
        return silence;
    }
    // A replacement payload must include its own status byte. A status alone overwrites the last
    // byte of the normal payload, which is its status byte.
    if (fault.payload)
        payload = *fault.payload;
    else if (fault.status != 0)
        payload.back() = fault.status;
    // A raw fault sends its bytes in place of the reply built from the code and payload.
    CameraAnswer reply = fault.raw ? CameraAnswer{*fault.raw, 0, false} : CameraAnswer::Reply(code, payload);
    reply.delayMs = fault.delayMs;
    // The pixel stream follows only when the fault leaves the reply's content as it was. The
    // fault's extra bytes are appended in every case.
    if (fault.status == 0 && !fault.payload && !fault.raw)
        reply.Then(stream);
    reply.Then(fault.extra);
    return reply;
}
