#include "image/FitsFile.h"

#include <fitsio.h>

#include <utility>

namespace {
fitsfile *handle(void *file) {
    return static_cast<fitsfile *>(file);
}
} // namespace

FitsFile::~FitsFile() {
    if (_file) {
        int status = 0;
        fits_close_file(handle(_file), &status);
    }
}

FitsFile::FitsFile(FitsFile &&other) noexcept
    : _file(std::exchange(other._file, nullptr)), _error(std::move(other._error)) {}

FitsFile &FitsFile::operator=(FitsFile &&other) noexcept {
    if (this != &other) {
        if (_file) {
            int status = 0;
            fits_close_file(handle(_file), &status);
        }
        _file = std::exchange(other._file, nullptr);
        _error = std::move(other._error);
    }
    return *this;
}

bool FitsFile::fail(int status, const char *what) {
    if (status == 0)
        return true;
    if (_error.status == 0) {
        char text[FLEN_STATUS] = {0};
        fits_get_errstatus(status, text);
        _error.status = status;
        _error.message = QStringLiteral("%1: %2 (CFITSIO status %3)")
                             .arg(QString::fromLatin1(what), QString::fromLatin1(text))
                             .arg(status);
    }
    return false;
}

bool FitsFile::openDisk(const QString &path) {
    if (_file || !ok())
        return false;
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray name = path.toUtf8();
    fits_open_diskfile(&file, name.constData(), READONLY, &status);
    if (status != 0) {
        if (file) {
            int ignored = 0;
            fits_close_file(file, &ignored);
        }
        return fail(status, "open");
    }
    _file = file;
    return true;
}

bool FitsFile::createDisk(const QString &path) {
    if (_file || !ok())
        return false;
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray name = path.toUtf8();
    fits_create_diskfile(&file, name.constData(), &status);
    if (status != 0)
        return fail(status, "create");
    _file = file;
    return true;
}

bool FitsFile::close() {
    if (!_file)
        return ok();
    int status = 0;
    fits_close_file(handle(_file), &status);
    _file = nullptr;
    return fail(status, "close") && ok();
}

bool FitsFile::closeAndDelete() {
    if (!_file)
        return false;
    int status = 0;
    fits_delete_file(handle(_file), &status);
    _file = nullptr;
    return status == 0;
}

int FitsFile::headerRecordCount() {
    if (!_file || !ok())
        return -1;
    int exist = 0, more = 0, status = 0;
    fits_get_hdrspace(handle(_file), &exist, &more, &status);
    return fail(status, "header size") ? exist : -1;
}

std::optional<QString> FitsFile::readRecord(int n) {
    if (!_file || !ok())
        return std::nullopt;
    char card[FLEN_CARD] = {0};
    int status = 0;
    fits_read_record(handle(_file), n, card, &status);
    if (!fail(status, "read header record"))
        return std::nullopt;
    QByteArray bytes(card, qsizetype(qstrnlen(card, FLEN_CARD - 1)));
    while (!bytes.isEmpty() && bytes.back() == ' ')
        bytes.chop(1);
    return QString::fromLatin1(bytes);
}

int FitsFile::keywordClass(const QByteArray &card) {
    char text[FLEN_CARD] = {0};
    qstrncpy(text, card.constData(), sizeof text);
    return fits_get_keyclass(text);
}

bool FitsFile::isValidCard(const QByteArray &card) {
    if (card.size() > 80 || card.isEmpty())
        return false;
    char text[FLEN_CARD] = {0};
    qstrncpy(text, card.constData(), sizeof text);
    char keyword[FLEN_KEYWORD] = {0};
    int length = 0;
    int status = 0;
    fits_get_keyname(text, keyword, &length, &status);
    if (status == 0)
        fits_test_keyword(keyword, &status);
    if (status == 0)
        fits_test_record(text, &status);
    fits_clear_errmsg();
    return status == 0;
}

bool FitsFile::writeRecord(const QByteArray &card) {
    if (!_file || !ok())
        return false;
    int status = 0;
    fits_write_record(handle(_file), card.constData(), &status);
    return fail(status, "write header record");
}

bool FitsFile::updateKeyInteger(const char *keyword, int64_t value, const char *comment) {
    if (!_file || !ok())
        return false;
    int status = 0;
    fits_update_key_lng(handle(_file), keyword, LONGLONG(value), comment, &status);
    return fail(status, "write keyword");
}

int FitsFile::hduCount() {
    if (!_file || !ok())
        return -1;
    int count = 0, status = 0;
    fits_get_num_hdus(handle(_file), &count, &status);
    return fail(status, "count HDUs") ? count : -1;
}

std::optional<int> FitsFile::moveToHdu(int hduNumber) {
    if (!_file || !ok())
        return std::nullopt;
    int type = 0, status = 0;
    fits_movabs_hdu(handle(_file), hduNumber, &type, &status);
    if (!fail(status, "move to HDU"))
        return std::nullopt;
    return type;
}

bool FitsFile::isCompressedImage() {
    if (!_file || !ok())
        return false;
    int status = 0;
    const bool compressed = fits_is_compressed_image(handle(_file), &status) != 0;
    return fail(status, "HDU type") && compressed;
}

bool FitsFile::hduAddress(int64_t *headerStart, int64_t *dataStart, int64_t *dataEnd) {
    if (!_file || !ok())
        return false;
    LONGLONG head = 0, start = 0, end = 0;
    int status = 0;
    fits_get_hduaddrll(handle(_file), &head, &start, &end, &status);
    if (!fail(status, "HDU address"))
        return false;
    *headerStart = head;
    *dataStart = start;
    *dataEnd = end;
    return true;
}

int64_t FitsFile::logicalFileSize() const {
    if (!_file)
        return 0;
    return handle(_file)->Fptr->logfilesize;
}

std::optional<FitsFile::ImageParams> FitsFile::imageParams() {
    if (!_file || !ok())
        return std::nullopt;
    ImageParams params;
    LONGLONG axes[3] = {0, 0, 0};
    int status = 0;
    fits_get_img_paramll(handle(_file), 3, &params.bitpix, &params.naxis, axes, &status);
    if (!fail(status, "image parameters"))
        return std::nullopt;
    for (int i = 0; i < 3; ++i)
        params.axes[i] = axes[i];
    return params;
}

bool FitsFile::createImage(int bitpix, int naxis, const int64_t *axes) {
    if (!_file || !ok())
        return false;
    LONGLONG sizes[3] = {0, 0, 0};
    for (int i = 0; i < naxis && i < 3; ++i)
        sizes[i] = axes[i];
    int status = 0;
    fits_create_imgll(handle(_file), bitpix, naxis, sizes, &status);
    return fail(status, "create image");
}

bool FitsFile::readPixelsUShort(const int64_t *first, int64_t count, uint16_t *out, bool clipOverflow) {
    if (!_file || !ok())
        return false;
    LONGLONG start[3] = {first[0], first[1], first[2]};
    int anyNull = 0, status = 0;
    fits_read_pixll(handle(_file), TUSHORT, start, count, nullptr, out, &anyNull, &status);
    if (clipOverflow && status == NUM_OVERFLOW) {
        fits_clear_errmsg();
        status = 0;
    }
    return fail(status, "read pixels");
}

bool FitsFile::readPixelsDouble(const int64_t *first, int64_t count, double *out, double nullValue) {
    if (!_file || !ok())
        return false;
    LONGLONG start[3] = {first[0], first[1], first[2]};
    int anyNull = 0, status = 0;
    fits_read_pixll(handle(_file), TDOUBLE, start, count, &nullValue, out, &anyNull, &status);
    return fail(status, "read pixels");
}

bool FitsFile::writePixelsUShort(const int64_t *first, int64_t count, const uint16_t *pixels) {
    if (!_file || !ok())
        return false;
    LONGLONG start[3] = {first[0], first[1], first[2]};
    int status = 0;
    fits_write_pixll(handle(_file), TUSHORT, start, count, const_cast<uint16_t *>(pixels), &status);
    return fail(status, "write pixels");
}
