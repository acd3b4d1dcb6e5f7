/*
 * Frames bytes from the host into requests and sends each to its command's handler or to the
 * default handler, collecting the answers. Bytes that do not yet make a whole request stay in
 * pending_ between Receive calls, so a request split across several writes is answered once its
 * last byte comes. One mutex covers the table, the default handler, the request log and the
 * pending bytes.
 */
#include "QSICameraSide.h"

CameraAnswer CameraAnswer::Reply(uint8_t command, const std::vector<uint8_t> &payload, double delayMs) {
    CameraAnswer answer;
    answer.bytes.push_back(command);
    answer.bytes.push_back(static_cast<uint8_t>(payload.size()));
    answer.bytes.insert(answer.bytes.end(), payload.begin(), payload.end());
    answer.delayMs = delayMs;
    return answer;
}

CameraAnswer &CameraAnswer::Then(const std::vector<uint8_t> &more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
}

void QSICameraSide::On(uint8_t command, CameraHandler handler) {
    std::lock_guard guard(lock_);
    table_[command] = std::move(handler);
}

void QSICameraSide::OnAnyCommand(CameraHandler handler) {
    std::lock_guard guard(lock_);
    fallback_ = std::move(handler);
}

std::vector<std::vector<uint8_t>> QSICameraSide::Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<CameraAnswer> QSICameraSide::Receive(const uint8_t *bytes, size_t count) {
    std::lock_guard guard(lock_);
    pending_.insert(pending_.end(), bytes, bytes + count);
    std::vector<CameraAnswer> answers;
    // A request is the command, a length byte and that many payload bytes. With pending 05 02 AA
    // BB 06, the first four bytes form a request and 06 waits for its length byte.
    while (pending_.size() >= 2 && pending_.size() >= size_t{pending_[1]} + 2) {
        std::vector<uint8_t> request(pending_.begin(), pending_.begin() + pending_[1] + 2);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(request.size()));
        requests_.push_back(request);
        auto found = table_.find(request[0]);
        if (found != table_.end())
            answers.push_back(found->second(request));
        else if (fallback_)
            answers.push_back(fallback_(request));
    }
    return answers;
}

std::vector<uint8_t> PixelPattern(size_t count) {
    std::vector<uint8_t> bytes;
    bytes.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // The pattern wraps at 16 bits: i = 0 gives bytes 03 00, and i = 9362 gives 65537, which
        // is kept as 1.
        auto value = static_cast<uint16_t>(i * 7 + 3);
        bytes.push_back(static_cast<uint8_t>(value & 0xFF));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    }
    return bytes;
}
