/*
 * Shared steps for several camera model classes: opening the USB device, keeping a window start
 * even and inside the sensor, checking and storing geometry, copying the finished image out by
 * format code, pacing the host's wait during a long exposure, and the working thread's per-frame
 * bookkeeping. The functions keep no state of their own; they read and write the camera object
 * passed in, and a counter such as `bad` in countBadHead belongs to the caller and carries over
 * between its calls.
 */
#include "ModelHelpers.h"

#include "ZwoTime.h"

#include <algorithm>
#include <cstring>

namespace zwo {

UsbHandle *openConfigured(CCameraBase &camera) {
    UsbHandle *h = OpenDeviceByPath(camera.iVID, camera.iPID, camera.pathName());
    if (!h) {
        DbgPrint("OpenCamera", "open camera fail\n");
        return nullptr;
    }
    usb().setConfiguration(h, 1);
    usb().claimInterface(h, 0);
    return h;
}

void clampStart(int &x, int &y, int ws, int hs, int maxWidth, int maxHeight) {
    // `& ~1` rounds down to even (7 becomes 6) after negatives go to 0; a window that would run
    // past an edge is then pulled back so that it ends on that edge: maxWidth 1936, ws 1920, x 40
    // gives x 16.
    x = x < 0 ? 0 : x & ~1;
    y = y < 0 ? 0 : y & ~1;
    if (y + hs > maxHeight)
        y = maxHeight - hs;
    if (x + ws > maxWidth)
        x = maxWidth - ws;
}

bool fitsSensor(const CCameraBase &c, int width, int height, int bin, int code) {
    return !(width * bin > c.iMaxWidth || height * bin > c.iMaxHeight || width * bin <= 0 ||
             height * bin <= 0 || code > 4 || code < 0);
}

void storeGeometry(CCameraBase &c, int width, int height, int bin, int code) {
    c.iImgWidth = width;
    c.iImgHeight = height;
    c.iImgType = code;
    c.iBin = bin;
}

void storeStart(CCameraBase &c, int x, int y) {
    c.iStartX = x;
    c.iStartY = y;
    if (c.bCutDark)
        c.AdjustDarkBuff();
}

void writeImage(CCameraBase &c, unsigned char *buffer, int size, bool code3) {
    const int w = c.iImgWidth, h = c.iImgHeight, code = c.iImgType;
    const bool is16 = c.b16Bit;
    const unsigned char *img = c.pImgBuf;
    // A negative size counts as no room, so every copy below writes nothing.
    const size_t room = static_cast<size_t>(std::max(size, 0));
    const size_t pixels = static_cast<size_t>(w) * h;
    // The copy takes the smaller of the image's bytes (two per pixel in 16-bit) and the room
    // given.
    auto copy = [&] { memcpy(buffer, img, std::min(pixels * (is16 ? 2 : 1), room)); };
    // Code 4, and code 0 on a mono camera or with raw output on, go out exactly as they are in the
    // work image.
    if (code == 4 || (code == 0 && (!c.bColor || c.bRawOutput))) {
        copy();
    } else if (code == 3) {
        if (code3)
            for (size_t i = 0; i < std::min(pixels, room / 4); ++i) {
                uint16_t v;
                memcpy(&v, img + 2 * i, 2);
                const uint32_t word = v * 0x100401u;
                memcpy(buffer + 4 * i, &word, 4);
            }
    } else if (!c.bColor) {
        // Only an 8-bit image is spread to RGB24 on a mono camera; any other mono case leaves the
        // buffer untouched.
        if (code == 1 && !is16)
            for (size_t i = 0; i < std::min(pixels, room / 3); ++i)
                buffer[3 * i] = buffer[3 * i + 1] = buffer[3 * i + 2] = img[i];
    } else {
        c.imgProc.Debayer(img, buffer, w, h, code, c.bFlipColumn, c.bFlipRow);
    }
    if ((code == 0 || code == 1) && c.bTimeMark)
        c.AddTimeMark(buffer, w, code, h);
}

void waitLongExposure(CCameraBase &c, uint64_t exposureUs, int64_t readoutMs) {
    // M is the exposure in whole milliseconds, used by both branches.
    const int64_t M = static_cast<int64_t>(exposureUs / 1000);
    // Exposures up to 1,001,000 us are waited in one sleep of M ms.
    if (exposureUs < 1001000) {
        sleepMs(static_cast<double>(M));
        return;
    }
    // r is what is left after the read-out allowance plus 200 ms. For 5 s with a 300 ms read-out,
    // r = 4500: nine 500 ms steps, then (4500 - 200) % 500 = 300 ms, so 4.8 s in all. The steps
    // stop early once capture stops or the exposure is changed.
    const int64_t r = M - (readoutMs + 200);
    for (int64_t i = 0; r >= 500 && i < r / 500 && c.bWorking && c.lExpTimeUs == exposureUs; ++i)
        sleepMs(500);
    if (r - 200 > 0 && c.bWorking)
        sleepMs(static_cast<double>((r - 200) % 500));
}

bool handOverGoodFrame(CCameraBase &c, int bytes, bool single, const char *snapLog) {
    // HandOverFrame's result is whether the frame buffer took the frame; it is counted or reported
    // whatever the mode.
    const bool accepted = c.HandOverFrame(bytes);
    if (single) {
        DbgPrint("WorkingFunc", "%s", snapLog);
        c.SnapDone(accepted);
        return true;
    }
    if (!accepted)
        ++c.iDroppedFrames;
    return false;
}

bool stopOutputAndCheckFrameEnd(CCameraBase &c, unsigned char endpoint) {
    c.SendVendorCmd(0xAA);
    return c.SnapFrameEndsClean(endpoint);
}

void countBadHead(CCameraBase &c, int &bad, uint16_t restartReg, unsigned char endpoint) {
    ++c.iDroppedFrames;
    // bad climbs from 0 to 21; the call that finds it already at 21 (the 22nd since the last
    // reset) writes the restart instead of counting.
    if (bad < 21) {
        ++bad;
        return;
    }
    bad = 0;
    DbgPrint("WorkingFunc", "bad frame than 20, reset!\n");
    c.WriteCMOSReg16(restartReg, 1);
    c.ClearHalt(endpoint);
}

bool runEnds(const CCameraBase &c, bool single, int fails, uint64_t exposure) {
    // For example, a 300 ms exposure ends after 4 failed reads, because 4 x 300 ms passes 1 s.
    if (single && static_cast<uint64_t>(fails) * exposure > 1000000) {
        DbgPrint("WorkingFunc", "snap Exp: EXP_FAILED:%d\n", fails);
        return true;
    }
    return !c.bWorking;
}

} // namespace zwo
