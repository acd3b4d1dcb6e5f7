#pragma once
// INDIBase64Decoder: decodes the standard base64 alphabet (RFC 4648) from text that arrives in pieces,
// skipping white space and line breaks as it goes, straight into the output buffer. A BLOB's
// megabytes are thus decoded in one pass, without a stripped copy of the text.
//
// Strict: any other character, a "=" before the third character of a group, or data after the
// padding makes the decoding fail. A last group without its padding ("QQ" for "A") is accepted.

#include <QByteArray>

#include <cstdint>
#include <string_view>

class INDIBase64Decoder {
public:
    // Decodes `text`, appending to `out`; false once the input has turned out not to be base64.
    bool feed(std::string_view text, QByteArray &out);
    // Completes the last group; false when the input as a whole was not base64.
    bool finish(QByteArray &out);
    void reset() { *this = INDIBase64Decoder(); }

private:
    std::uint32_t bits_ = 0;
    int count_ = 0;   // characters of the current group
    int padding_ = 0; // "=" seen
    bool failed_ = false;
};
