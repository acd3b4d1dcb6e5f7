/*
 * Turns the tokenizer's events into delegate calls: Begin clears the attribute table, each
 * Attribute adds to it, Start hands the element and its attributes to the delegate, Text passes
 * the raw bytes, and End closes the element. `parseWithDelegate` brackets the tokenizer loop with
 * the stream's start and finish calls, and holds the delegate only while it runs.
 * `inflateBLOBData` unpacks a zlib BLOB into a buffer of its announced size.
 */
#include "INDIDriver/INDIParser.h"

#include "INDIDriver/QKStream.h"

#include <limits>
#include <zlib.h>

INDIParser::INDIParser(const QKStream &stream, XMLLimits limits)
    : INDIParser(std::make_unique<XMLDescriptorSource>(stream.handle()), limits) {}

INDIParser::INDIParser(std::unique_ptr<XMLSource> source, XMLLimits limits)
    : tokenizer_(std::move(source), limits) {
    tokenizer_.setUserData(this);
}

void INDIParser::parseWithDelegate(INDIParserDelegate &delegate) {
    delegate_ = &delegate;
    delegate.parserDidStartStream();
    // Each top-level document on the connection is parsed in turn, until the tokenizer reports
    // anything but Ok.
    while (tokenizer_.parseDocument(this) == XMLTokenizer::Ok) {
    }
    delegate.parserDidFinishStream(QString::fromLatin1(tokenizer_.errorText()));
    // Cleared so the parser keeps no pointer to a delegate past this call.
    delegate_ = nullptr;
}

namespace {
QString text(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}
} // namespace

XMLHandler *INDIParser::xmlEvent(XMLTokenizer &, XMLEvent event, std::string_view element,
                                 std::string_view attribute, std::string_view value) {
    switch (event) {
    case XMLEvent::Begin:
        attributes_ = INDIAttributes();
        break;
    case XMLEvent::Attribute:
        // QHash insert replaces an existing key, so a repeated attribute keeps its last value.
        attributes_.insert(text(attribute), text(value));
        break;
    case XMLEvent::Start:
        delegate_->parserDidStartElementAttributes(text(element), attributes_);
        break;
    case XMLEvent::Text:
        delegate_->parserFoundCharacters(value);
        break;
    case XMLEvent::End:
        delegate_->parserDidEndElement(text(element));
        break;
    }
    return this;
}

std::optional<QByteArray> inflateBLOBData(const QByteArray &compressed, qint64 expectedSize,
                                          qint64 maximumSize) {
    // Sizes that uLongf or uLong cannot hold are refused before zlib sees them.
    if (expectedSize < 1 || expectedSize > maximumSize ||
        quint64(expectedSize) > std::numeric_limits<uLongf>::max() ||
        quint64(compressed.size()) > std::numeric_limits<uLong>::max())
        return std::nullopt;
    QByteArray out;
    try {
        // A size the allocator refuses returns none instead of throwing.
        out.resize(qsizetype(expectedSize));
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
    uLongf length = uLongf(expectedSize);
    // Output that would exceed `length` makes uncompress fail, and none is returned.
    if (::uncompress(reinterpret_cast<Bytef *>(out.data()), &length,
                     reinterpret_cast<const Bytef *>(compressed.constData()),
                     uLong(compressed.size())) != Z_OK)
        return std::nullopt;
    // `length` now holds the number of bytes produced, which may be fewer than expected.
    out.truncate(qsizetype(length));
    return out;
}
