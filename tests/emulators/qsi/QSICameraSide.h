#pragma once
// The camera's side of the QSI packet protocol, shared by the FTDI emulator and the TCP peer.
// Bytes written by the host are framed as request packets (command, payload length, payload);
// each request goes to the handler registered for its command (the command table) or, failing
// that, to the default handler, whose answer says exactly which bytes the camera sends back and
// when: a proper reply, a late one, a malformed one, extra bytes, a raw pixel stream ...
// A command without any handler gets no answer.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

struct CameraAnswer {
    std::vector<uint8_t> bytes; // exactly what the camera sends
    double delayMs = 0;         // device time between the request and the bytes' arrival
    bool closeAfter = false;    // the camera drops the connection after sending (TCP)

    // command, payload length, payload
    static CameraAnswer Reply(uint8_t command, const std::vector<uint8_t> &payload, double delayMs = 0);
    // a reply followed by more bytes (a raw stream, or stray bytes)
    CameraAnswer &Then(const std::vector<uint8_t> &more);
};

using CameraHandler = std::function<CameraAnswer(const std::vector<uint8_t> &request)>;

class QSICameraSide {
public:
    void On(uint8_t command, CameraHandler handler);
    void OnAnyCommand(CameraHandler handler);

    // Frames `count` more bytes from the host; the answers of the requests they completed.
    std::vector<CameraAnswer> Receive(const uint8_t *bytes, size_t count);

    // Every complete request so far, in order.
    std::vector<std::vector<uint8_t>> Requests() const;

private:
    // The TCP peer frames on its own thread while the test thread sets handlers and looks.
    mutable std::mutex lock_;
    std::vector<std::vector<uint8_t>> requests_;
    std::map<uint8_t, CameraHandler> table_;
    CameraHandler fallback_;
    std::vector<uint8_t> pending_;
};

// `count` 16-bit little-endian pixels of a pattern a test can check: pixel i = (i * 7 + 3) & 0xFFFF.
std::vector<uint8_t> PixelPattern(size_t count);
