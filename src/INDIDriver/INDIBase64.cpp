/*
 * Decodes base64 text that arrives in pieces, appending bytes to a QByteArray. A byte table sorts
 * each character into a 6-bit value, a blank, padding or invalid, and a pair table lets whole
 * groups be decoded with two look-ups. feed carries a partial group across calls in bits_, count_
 * and padding_, so a group split between pieces still decodes. Call feed for each piece, then
 * finish once.
 */
#include "INDIDriver/INDIBase64.h"

#include <array>

namespace {
// Every class sits above 63, so any table value below 64 is a data character.
constexpr std::uint8_t space = 64;
constexpr std::uint8_t pad = 65;
constexpr std::uint8_t invalid = 255;

constexpr std::array<std::uint8_t, 256> makeTable() {
    std::array<std::uint8_t, 256> t{};
    for (auto &v : t)
        v = invalid;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        t[std::uint8_t(alphabet[i])] = std::uint8_t(i);
    for (const char c : {' ', '\n', '\r', '\t', '\f', '\v'})
        t[std::uint8_t(c)] = space;
    t[std::uint8_t('=')] = pad;
    return t;
}
constexpr std::array<std::uint8_t, 256> table = makeTable();

// The 12 bits of every pair of data characters, 0xFFFF for a pair that is not two data characters:
// whole groups then cost two look-ups.
const std::array<std::uint16_t, 65536> &pairTable() {
    static const auto pairs = [] {
        std::array<std::uint16_t, 65536> t{};
        for (unsigned i = 0; i < 65536; ++i) {
            const unsigned hi = table[i >> 8], lo = table[i & 0xFF];
            // For example, "QQ" gives 16 << 6 | 16 = 1040, which is 0x410.
            t[i] = hi < 64 && lo < 64 ? std::uint16_t(hi << 6 | lo) : 0xFFFF;
        }
        return t;
    }();
    return pairs;
}
} // namespace

bool INDIBase64Decoder::feed(std::string_view text, QByteArray &out) {
    if (failed_)
        return false;
    const qsizetype start = out.size();
    // The buffer has room for every whole group in the text, plus three bytes for a group begun in
    // an earlier call. It is cut back to what was written at the end.
    out.resize(start + qsizetype(text.size() / 4 * 3 + 3));
    auto *o = reinterpret_cast<std::uint8_t *>(out.data()) + start;
    const auto *p = reinterpret_cast<const std::uint8_t *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        // Whole groups of four data characters, the common case, four at a time.
        if (count_ == 0 && padding_ == 0) {
            const auto &pairs = pairTable();
            while (end - p >= 4) {
                const std::uint32_t hi = pairs[unsigned(p[0]) << 8 | p[1]],
                                    lo = pairs[unsigned(p[2]) << 8 | p[3]];
                // A pair holding a blank, "=" or an invalid character gives 0xFFFF. That group
                // then goes through the character-at-a-time path below.
                if ((hi | lo) > 0xFFF)
                    break;
                const std::uint32_t v = hi << 12 | lo;
                o[0] = std::uint8_t(v >> 16);
                o[1] = std::uint8_t(v >> 8);
                o[2] = std::uint8_t(v);
                o += 3;
                p += 4;
            }
            if (p == end)
                break;
        }
        const std::uint8_t v = table[*p++];
        if (v == space)
            continue;
        // This fails on an unknown character, on data after "=", and on "=" as the first or second
        // character of a group.
        if (v == invalid || (v < 64 && padding_ > 0) || (v == pad && count_ < 2)) {
            failed_ = true;
            break;
        }
        if (v == pad) {
            ++padding_;
        } else {
            bits_ = bits_ << 6 | v;
        }
        if (++count_ == 4) {
            // Shifting treats each "=" as six zero bits. With "QQ==", 1040 << 12 = 0x410000, so
            // only the byte 0x41 is written.
            bits_ <<= 6 * padding_;
            o[0] = std::uint8_t(bits_ >> 16);
            if (padding_ < 2)
                o[1] = std::uint8_t(bits_ >> 8);
            if (padding_ < 1)
                o[2] = std::uint8_t(bits_);
            o += 3 - padding_;
            count_ = 0;
            bits_ = 0;
            if (padding_ > 0)
                padding_ = 3; // nothing but blanks may follow
        }
    }
    out.truncate(qsizetype(o - reinterpret_cast<std::uint8_t *>(out.data())));
    return !failed_;
}

bool INDIBase64Decoder::finish(QByteArray &out) {
    // A single leftover character holds only 6 bits, so it cannot make a byte. A group with "="
    // but fewer than four characters is incomplete.
    if (failed_ || count_ == 1 || (padding_ > 0 && padding_ < 3 && count_ != 0))
        return false;
    if (count_ >= 2) {
        // A last group without its padding.
        const std::uint32_t v = bits_ << (6 * (4 - count_));
        out.append(char(v >> 16));
        if (count_ == 3)
            out.append(char(v >> 8));
    }
    count_ = 0;
    return true;
}
