/*
 * Turns a byte source (a descriptor or an in-memory string) into XML tokens and parses one root
 * element per `parseDocument` call. Input is read into a fixed buffer and consumed through `look`,
 * `next` and `advance`. `readToken` and `readAttributeOrEnd` fill `token_` under the size limits,
 * decoding entity and character references. `parseElement` recurses through the elements and sends
 * Begin, Attribute, Start, Text and End events. The handler returned for Begin receives that
 * element's events and is the parent handler of its children. Every step reports failure through
 * `status_`, and the first status other than Ok ends the parse and is returned.
 */
#include "INDIDriver/XMLTokenizer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

// Interrupted reads are retried. Zero at end of data and -1 on error both reach `fill`, which
// treats either as the end.
ssize_t XMLDescriptorSource::read(char *buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// At most `chunk_` bytes are handed out per call, so a small chunk splits tokens across refills.
// For example, with chunk 3, "<a/>" arrives as "<a/" and then ">". Once everything has been given
// out the result is 0.
ssize_t XMLMemorySource::read(char *buffer, std::size_t size) {
    const std::size_t n = std::min<std::size_t>({size, chunk_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return ssize_t(n);
}

namespace {
// Swallows the events of an element whose handler wanted none of them.
class NullHandler : public XMLHandler {
public:
    // It returns itself, so the descendants of an ignored element are swallowed too.
    XMLHandler *xmlEvent(XMLTokenizer &, XMLEvent, std::string_view, std::string_view,
                         std::string_view) override {
        return this;
    }
};
NullHandler nullHandler;

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The buffer is 262144 bytes and is allocated once. `fill` only compacts it and never grows it.
constexpr std::size_t inputSize = 1 << 18;
} // namespace

XMLTokenizer::XMLTokenizer(std::unique_ptr<XMLSource> source, XMLLimits limits)
    : source_(std::move(source)), limits_(limits), input_(inputSize) {}

const char *XMLTokenizer::errorText(unsigned status) {
    switch (status) {
    case Ok:
        return nullptr;
    case NotStarted:
        return "parsing has not yet started";
    case OutOfMemory:
        return "out of memory";
    case UnexpectedEnd:
        return "unexpected end of xml data";
    case IllegalAmpersand:
        return "illegal use of ampersand (&)";
    case Unicode:
        return "unicode characters are not supported";
    case GreaterThanExpected:
        return "greater than sign ( > ) expected";
    case QuoteExpected:
        return "quote (either ' or \") expected";
    case IllegalHandler:
        return "illegal xml handler specified";
    case NotInitialized:
        return "xml parser not initialized";
    case NoDocument:
        return "no document tag found";
    case MismatchedEndTag:
        return "mismatched end tag";
    case AttributeExpected:
        return "attribute expected";
    case EqualSignExpected:
        return "equal sign ( = ) expected";
    case TooDeep:
        return "elements nested too deeply";
    case TokenTooLong:
        return "token too long";
    default:
        // Codes above 1000 are taken as an abort requested from outside the tokenizer.
        return status > 1000 ? "parsing aborted" : "unknown error";
    }
}

// Makes at least `need` unread bytes available, reading as much as the source gives at once. At the
// end of data (or a read error) sets "unexpected end of xml data"; the end is remembered, so later
// calls fail at once instead of reading a closed descriptor again.
bool XMLTokenizer::fill(std::size_t need) {
    while (end_ - pos_ < need) {
        if (atEnd_) {
            status_ = UnexpectedEnd;
            return false;
        }
        // An empty buffer is rewound for free. Unread bytes are moved to the front only when the
        // tail cannot hold `need` more.
        if (pos_ == end_) {
            pos_ = end_ = 0;
        } else if (input_.size() - end_ < need) {
            std::memmove(input_.data(), input_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        const ssize_t n = source_->read(input_.data() + end_, input_.size() - end_);
        if (n <= 0) {
            atEnd_ = true;
            status_ = UnexpectedEnd;
            return false;
        }
        end_ += std::size_t(n);
    }
    return true;
}

// This peeks `n` bytes ahead without consuming them. The longest peek used is the seven letters of
// DOCTYPE, so anything past 8 returns 0. A 0 caused by end of data also leaves the UnexpectedEnd
// status.
char XMLTokenizer::look(std::size_t n) {
    if (n > 8)
        return 0;
    if (end_ - pos_ > n || fill(n + 1))
        return input_[pos_ + n];
    return 0;
}

char XMLTokenizer::next() {
    if (pos_ < end_ || fill(1))
        return input_[pos_++];
    return 0;
}

// Used only after `look` has buffered the byte, so it never needs a refill.
void XMLTokenizer::advance() {
    if (pos_ < end_)
        ++pos_;
}

bool XMLTokenizer::skipSeparators() {
    for (;;) {
        const char c = look(0);
        if (status_ != Ok)
            return false;
        if (!isSeparator(c))
            return true;
        next();
    }
}

bool XMLTokenizer::append(char c) {
    if (token_.size() >= limit_) {
        status_ = TokenTooLong;
        return false;
    }
    token_.push_back(c);
    return true;
}

// Every append checks `limit_`, so `token_` never exceeds it and the subtraction cannot wrap.
bool XMLTokenizer::appendRange(const char *begin, std::size_t length) {
    if (length > limit_ - token_.size()) {
        status_ = TokenTooLong;
        return false;
    }
    token_.append(begin, length);
    return true;
}

// One character into the token, decoding an entity or character reference that starts with it.
bool XMLTokenizer::collectChar() {
    const char c = next();
    if (c == 0 && status_ != Ok)
        return false;
    if (c != '&')
        return append(c);
    if (look(0) == '#') {
        advance();
        const char d = next();
        unsigned value = 0;
        int digits = 0;
        if (d == 'x') {
            for (char h = next(); h != ';'; h = next()) {
                const int v = hexDigit(h);
                if (v < 0) {
                    status_ = IllegalAmpersand;
                    return false;
                }
                // Values clamp at 256, so long digit runs cannot overflow. For example, "&#99999;"
                // grows 9, 99, then sticks at 256 and is reported as Unicode.
                value = std::min(value * 16 + unsigned(v), 256u);
                ++digits;
            }
        } else if (d >= '0' && d <= '9') {
            value = unsigned(d - '0');
            digits = 1;
            for (char h = next(); h != ';'; h = next()) {
                if (h < '0' || h > '9') {
                    status_ = IllegalAmpersand;
                    return false;
                }
                value = std::min(value * 10 + unsigned(h - '0'), 256u);
            }
        }
        if (digits == 0) {
            status_ = IllegalAmpersand;
            return false;
        }
        if (value > 255) {
            status_ = Unicode;
            return false;
        }
        // Values 128 to 255 become two UTF-8 bytes. For example, 233 gives 0xC3 (0xC0 | 3) and
        // then 0xA9 (0x80 | 41).
        if (value < 0x80)
            return append(char(value));
        return append(char(0xC0 | (value >> 6))) && append(char(0x80 | (value & 0x3F)));
    }
    // A name is matched by lookahead first and consumed only on a full match. The longest,
    // "apos;", fits within look's 8-byte reach.
    static constexpr struct {
        const char *name;
        char character;
    } entities[] = {{"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}, {"lt;", '<'}, {"gt;", '>'}};
    for (const auto &entity : entities) {
        const std::size_t length = std::strlen(entity.name);
        std::size_t i = 0;
        while (i < length && look(i) == entity.name[i])
            ++i;
        if (i == length) {
            for (i = 0; i < length; ++i)
                advance();
            return append(entity.character);
        }
    }
    status_ = IllegalAmpersand;
    return false;
}

// Collects characters until `stop` is the next one (not consumed). Runs without references are
// copied straight from the input block.
bool XMLTokenizer::collectUntil(char stop, std::size_t piece) {
    for (;;) {
        if (token_.size() >= piece)
            return true;
        if (pos_ == end_ && !fill(1))
            return false;
        const char *begin = input_.data() + pos_;
        // Copying stops at the piece size, leaving the rest of a long run for the next call.
        const std::size_t available = std::min(end_ - pos_, piece - token_.size());
        const char *found = static_cast<const char *>(std::memchr(begin, stop, available));
        const std::size_t span = found ? std::size_t(found - begin) : available;
        // Only a '&' before the stop character matters, since the stop ends the token.
        const char *amp = static_cast<const char *>(std::memchr(begin, '&', span));
        const std::size_t plain = amp ? std::size_t(amp - begin) : span;
        if (!appendRange(begin, plain))
            return false;
        pos_ += plain;
        if (amp) {
            if (!collectChar())
                return false;
        } else if (found) {
            return true;
        }
    }
}

// The closing sequence is consumed but kept out of the token. References inside the body are
// decoded like any text.
bool XMLTokenizer::collectUntilSequence(const char *sequence) {
    const std::size_t length = std::strlen(sequence);
    for (;;) {
        std::size_t i = 0;
        while (i < length && look(i) == sequence[i])
            ++i;
        if (i == length)
            break;
        if (!collectChar())
            return false;
    }
    for (std::size_t i = 0; i < length; ++i)
        advance();
    return true;
}

bool XMLTokenizer::readToken() {
    token_.clear();
    limit_ = limits_.maxMarkup;
    if (look(0) != '<') {
        // A run longer than a piece goes out in pieces; its total stays within the text limit.
        kind_ = Text;
        // `textRun_` counts the pieces already given for the current run. For example, with
        // maxText 1000 and textPiece 400, the pieces are 400, 400 and then at most 200 bytes
        // before TokenTooLong.
        limit_ = limits_.maxText > textRun_ ? limits_.maxText - textRun_ : 0;
        const bool ok = collectUntil('<', limits_.textPiece);
        textRun_ += token_.size();
        return ok;
    }
    // Any markup ends the current text run, so its budget starts again.
    textRun_ = 0;
    advance();
    const char c = look(0);
    if (c == '/') {
        kind_ = EndTag;
        advance();
        for (char n = look(0); !isSeparator(n) && n != '>'; n = look(0)) {
            if (!collectChar())
                return false;
        }
        // Everything after the end-tag name up to '>' is skipped unread.
        for (char d = next(); d != '>'; d = next()) {
            if (d == 0 && status_ != Ok)
                return false;
        }
        return true;
    }
    if (c == '?') {
        kind_ = Instruction;
        advance();
        return collectUntilSequence("?>");
    }
    if (c == '!') {
        advance();
        if (look(0) == '-' && look(1) == '-') {
            kind_ = Comment;
            advance();
            advance();
            return collectUntilSequence("-->");
        }
        static constexpr char doctype[] = "DOCTYPE";
        std::size_t i = 0;
        while (i < 7 && look(i) == doctype[i])
            ++i;
        if (i == 7) {
            kind_ = Doctype;
            for (i = 0; i < 7; ++i)
                advance();
            // The depth count lets the internal subset nest. For example, "<!DOCTYPE a [<!ENTITY b
            // 'c'>]>" goes 1, 2, 1, 0 and stops at the last '>'.
            int depth = 1;
            for (;;) {
                const char d = look(0);
                if (status_ != Ok)
                    return false;
                if (d == '>')
                    --depth;
                else if (d == '<')
                    ++depth;
                if (depth == 0)
                    break;
                if (!collectChar())
                    return false;
            }
            advance();
            return true;
        }
        kind_ = Declaration;
        if (!collectUntil('>'))
            return false;
        advance();
        return true;
    }
    kind_ = StartTag;
    for (char n = look(0); !isSeparator(n) && n != '/' && n != '>'; n = look(0)) {
        if (!collectChar())
            return false;
    }
    // The position is left at the first attribute, '/' or '>' for `readAttributeOrEnd`.
    skipSeparators();
    return true;
}

bool XMLTokenizer::readAttributeOrEnd() {
    token_.clear();
    limit_ = limits_.maxMarkup;
    const char c = look(0);
    if (status_ != Ok)
        return false;
    // "/>" is reported as EndTag, which `parseElement` takes as an element with no content.
    if (c == '/') {
        advance();
        if (look(0) != '>') {
            status_ = GreaterThanExpected;
            return false;
        }
        kind_ = EndTag;
        advance();
        return true;
    }
    if (c == '>') {
        kind_ = StartTagClosed;
        advance();
        return true;
    }
    kind_ = AttributeToken;
    for (char n = look(0); n != '=' && !isSeparator(n); n = look(0)) {
        if (!collectChar())
            return false;
    }
    if (!skipSeparators())
        return false;
    if (look(0) != '=') {
        status_ = EqualSignExpected;
        return false;
    }
    advance();
    // The name is saved because `token_` is reused for the value.
    attributeName_ = token_;
    token_.clear();
    if (!skipSeparators())
        return false;
    const char quote = next();
    if (quote != '\'' && quote != '"') {
        status_ = QuoteExpected;
        return false;
    }
    // The value runs to the matching quote, so it may contain the other kind.
    if (!collectUntil(quote))
        return false;
    advance();
    skipSeparators();
    return true;
}

bool XMLTokenizer::parseElement(XMLHandler *handler, std::size_t depth) {
    if (depth > limits_.maxDepth) {
        status_ = TooDeep;
        return false;
    }
    // The name is copied because `token_` is overwritten by every later token.
    const std::string name = token_;
    token_.clear();
    XMLHandler *h = handler->xmlEvent(*this, XMLEvent::Begin, name, {}, {});
    if (status_ != Ok)
        return false;
    if (!h)
        h = &nullHandler;
    // `status_` is checked after each event, so any status other than Ok set during a handler call
    // stops the parse.
    auto deliver = [&](XMLEvent event, std::string_view attribute, std::string_view value) {
        h->xmlEvent(*this, event, name, attribute, value);
        return status_ == Ok;
    };
    for (;;) {
        if (!readAttributeOrEnd())
            return false;
        if (kind_ != AttributeToken)
            break;
        if (!deliver(XMLEvent::Attribute, attributeName_, token_))
            return false;
    }
    if (!deliver(XMLEvent::Start, {}, {}))
        return false;
    if (kind_ == StartTagClosed) {
        for (bool open = true; open;) {
            if (!readToken())
                return false;
            switch (kind_) {
            case StartTag:
                // A child receives this element's handler as its parent, so nesting follows the
                // handler chain.
                if (!parseElement(h, depth + 1))
                    return false;
                break;
            case Text:
                if (!deliver(XMLEvent::Text, {}, token_))
                    return false;
                break;
            case EndTag:
                if (token_ != name) {
                    status_ = MismatchedEndTag;
                    return false;
                }
                open = false;
                break;
            // Instructions, comments, doctypes and declarations inside an element are dropped.
            default:
                break;
            }
        }
        token_.clear();
    }
    return deliver(XMLEvent::End, {}, {});
}

unsigned XMLTokenizer::parseDocument(XMLHandler *handler) {
    if (!handler) {
        status_ = IllegalHandler;
        return status_;
    }
    // On reuse, the tokenizer's buffer and position are kept, so the next call continues with the
    // input after the previous root element.
    if (status_ != NotStarted)
        attributeName_.clear();
    status_ = Ok;
    for (;;) {
        skipSeparators();
        if (!readToken()) {
            // Running out of input before any element is reported as NoDocument, not as an
            // unexpected end.
            if (status_ == UnexpectedEnd)
                status_ = NoDocument;
            return status_;
        }
        if (kind_ != Instruction && kind_ != Doctype && kind_ != Comment)
            break;
    }
    // Text or an end tag before the first start tag also counts as no document.
    if (kind_ != StartTag) {
        status_ = NoDocument;
        return status_;
    }
    return parseElement(handler, 1) ? Ok : status_;
}
