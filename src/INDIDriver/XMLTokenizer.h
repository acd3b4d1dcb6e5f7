#pragma once
// XMLTokenizer: a streaming tokenizer for the XML of INDI connections. It reads one top-level
// element per call of parseDocument and reports it to a handler as events: the element begins, each
// attribute, the start tag is complete, each run of text, the element ends. An endless INDI stream
// is thus handled as a series of small documents.
//
// It decodes the five predefined entities and numeric character references up to 255 (written into
// the text as UTF-8), skips comments, processing instructions and DOCTYPE declarations, and reports
// each failure as a numbered status with a fixed English text (errorText).
//
// Input is read through an XMLSource in blocks (a socket, a pipe, or memory in tests and the fuzzer),
// never one system call per byte. A long run of text (a BLOB's base64) is delivered in pieces of about
// XMLLimits::textPiece bytes, consecutive Text events that together make the run, so its megabytes are
// never held twice and each piece is handled while it is still in the cache.
//
// Limits: elements nest at most XMLLimits::maxDepth deep (INDI uses three levels) and no token may
// grow beyond its size limit (markup: names, attribute values, comments; text: a run of character
// data). Exceeding either ends the parse with status 14 or 15, so a hostile peer cannot exhaust the
// stack or the memory.
//
// Threads: one tokenizer belongs to one thread at a time; it blocks in its source's reads. Closing
// the connection under it (QKStream::close) ends a parse with "unexpected end of xml data" or "no
// document tag found".

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class XMLEvent { End = 0, Attribute = 1, Start = 2, Text = 3, Begin = 4 };

// Where the tokenizer's bytes come from. read() returns the number of bytes stored (at most `size`),
// 0 at the end of data, or -1 on an error; it may block.
class XMLSource {
public:
    virtual ~XMLSource() = default;
    virtual ssize_t read(char *buffer, std::size_t size) = 0;
};

// Reads a file descriptor (a socket or a pipe); retries interrupted reads. Does not own it.
class XMLDescriptorSource : public XMLSource {
public:
    explicit XMLDescriptorSource(int fd) : fd_(fd) {}
    ssize_t read(char *buffer, std::size_t size) override;

private:
    int fd_;
};

// Serves bytes from memory, at most `chunk` bytes per read (1 feeds the tokenizer byte by byte).
class XMLMemorySource : public XMLSource {
public:
    explicit XMLMemorySource(std::string data, std::size_t chunk = 1 << 16)
        : data_(std::move(data)), chunk_(chunk ? chunk : 1) {}
    ssize_t read(char *buffer, std::size_t size) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
};

struct XMLLimits {
    std::size_t maxDepth = 8;                   // nesting levels of elements
    std::size_t maxMarkup = 1 << 20;            // bytes of a name, attribute value, comment or declaration
    std::size_t maxText = std::size_t(1) << 30; // bytes of one run of character data
    std::size_t textPiece = 1 << 18;            // a longer run is delivered in pieces of about this size
};

class XMLTokenizer;

// Receives the events of one element. The handler returned for Begin receives every further event of
// that element and of the elements inside it; null sends them nowhere. What the other events return
// is ignored. The views are valid only during the call.
class XMLHandler {
public:
    virtual ~XMLHandler() = default;
    virtual XMLHandler *xmlEvent(XMLTokenizer &tokenizer, XMLEvent event, std::string_view element,
                                 std::string_view attribute, std::string_view value) = 0;
};

class XMLTokenizer {
public:
    enum Status : unsigned {
        Ok = 0,
        NotStarted = 1,
        OutOfMemory = 2,
        UnexpectedEnd = 3,
        IllegalAmpersand = 4,
        Unicode = 5,
        GreaterThanExpected = 6,
        QuoteExpected = 7,
        IllegalHandler = 8,
        NotInitialized = 9,
        NoDocument = 10,
        MismatchedEndTag = 11,
        AttributeExpected = 12,
        EqualSignExpected = 13,
        TooDeep = 14,
        TokenTooLong = 15,
    };

    explicit XMLTokenizer(std::unique_ptr<XMLSource> source, XMLLimits limits = {});
    XMLTokenizer(const XMLTokenizer &) = delete;
    XMLTokenizer &operator=(const XMLTokenizer &) = delete;

    // Reads one top-level element (skipping blanks, comments, processing instructions and DOCTYPE
    // before it) and delivers its events; 0 when it was read completely, else the status.
    unsigned parseDocument(XMLHandler *handler);

    unsigned status() const { return status_; }
    // A handler stops the parse by setting a status above 1000 ("parsing aborted").
    void setStatus(unsigned status) { status_ = status; }
    // The fixed text of the status; null for 0.
    const char *errorText() const { return errorText(status_); }
    static const char *errorText(unsigned status);

    void *userData() const { return userData_; }
    void setUserData(void *data) { userData_ = data; }

private:
    enum TokenKind {
        StartTag,
        StartTagClosed,
        EndTag,
        Instruction,
        Doctype,
        Comment,
        AttributeToken,
        Text,
        Declaration
    };

    bool fill(std::size_t need);
    char look(std::size_t n);
    char next();
    void advance();
    bool isSeparator(char c) const { return static_cast<signed char>(c) <= 32; }
    bool skipSeparators();
    bool append(char c);
    bool appendRange(const char *begin, std::size_t length);
    bool collectChar();
    bool collectUntil(char stop, std::size_t piece = std::size_t(-1));
    bool collectUntilSequence(const char *sequence);
    bool readToken();
    bool readAttributeOrEnd();
    bool parseElement(XMLHandler *handler, std::size_t depth);

    std::unique_ptr<XMLSource> source_;
    XMLLimits limits_;
    std::size_t limit_ = 0;   // size limit of the token being read
    std::size_t textRun_ = 0; // bytes of the current text run delivered in earlier pieces
    unsigned status_ = NotStarted;
    std::vector<char> input_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    std::string token_;
    std::string attributeName_;
    TokenKind kind_ = Text;
    void *userData_ = nullptr;
};
