#pragma once
// INDIParser: turns the XML stream of one INDI connection into calls on an INDIParserDelegate, and
// blocks its calling thread for the life of the connection. Used by the INDI client (one parser per
// server connection) and by the program's own INDI server (one per accepted connection).
//
// Delegate calls, all on the thread that runs parse(): one parserDidStartStream; for each element
// parserDidStartElement (name, attributes with entities decoded; a repeated attribute keeps its last
// value), parserFoundCharacters for each run of text between its tags (a long run, a BLOB's base64,
// in several consecutive pieces of up to about 256 KiB that together make the run), its child elements in
// document order, parserDidEndElement; finally one parserDidFinishStream with the tokenizer's error
// text ("no document tag found" when the peer closed between elements, "unexpected end of xml data"
// inside one). The element in which an error occurs gets no parserDidEndElement. The parser never
// closes the descriptor.
//
// Texts: names and attribute values are read as UTF-8 (bytes that are not valid UTF-8 become
// replacement characters); character data is handed over as the raw bytes, so a BLOB's megabytes of
// base64 are never widened into a QString.

#include "INDIDriver/XMLTokenizer.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <string_view>

class QKStream;

using INDIAttributes = QHash<QString, QString>;

class INDIParserDelegate {
public:
    virtual ~INDIParserDelegate() = default;
    virtual void parserDidStartStream() = 0;
    virtual void parserDidStartElementAttributes(const QString &element,
                                                 const INDIAttributes &attributes) = 0;
    // One run of character data, or one piece of a long run, as UTF-8 bytes, valid during the call only.
    virtual void parserFoundCharacters(std::string_view text) = 0;
    virtual void parserDidEndElement(const QString &element) = 0;
    virtual void parserDidFinishStream(const QString &error) = 0;
};

class INDIParser : private XMLHandler {
public:
    // Reads the stream's descriptor; nothing is read before parse().
    explicit INDIParser(const QKStream &stream, XMLLimits limits = {});
    // Reads any source (a pipe, memory): for tests, the fuzzer and the benchmark.
    explicit INDIParser(std::unique_ptr<XMLSource> source, XMLLimits limits = {});

    // Parses until the stream ends or the first error; see above.
    void parseWithDelegate(INDIParserDelegate &delegate);

private:
    XMLHandler *xmlEvent(XMLTokenizer &tokenizer, XMLEvent event, std::string_view element,
                         std::string_view attribute, std::string_view value) override;

    XMLTokenizer tokenizer_;
    INDIParserDelegate *delegate_ = nullptr;
    INDIAttributes attributes_;
};

// Inflates zlib data (one `uncompress` call) into at most `expectedSize` bytes; the bytes produced
// (fewer than expected is fine), or none when the data is not zlib data, is damaged, or inflates to
// more than `expectedSize`, and for a size below 1 or above `maximumSize`.
std::optional<QByteArray> inflateBLOBData(const QByteArray &compressed, qint64 expectedSize,
                                          qint64 maximumSize = qint64(1) << 31);
