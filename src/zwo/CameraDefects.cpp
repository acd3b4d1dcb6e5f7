// Hot-pixel correction from the camera's flash table and dark-frame correction from BMP files.
// Lock order, wherever more than one is needed: adjusted dark, dark frame, dark list; the HPC list alone.

#include "CameraBase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace {

// Flash address of the compressed hot-pixel table. The flash is written in 0x10000-byte sectors,
// so it starts at sector 4.
constexpr uint32_t kHpcAddress = 0x40000;
// Upper bound on the compressed table length, checked both when loading and when saving.
constexpr int kHpcMaxLength = 0x30000;
// Flash pages are read and written in this size.
constexpr int kPage = 2048;
// The 14-byte file header, the 40-byte info header and a 256-entry, 4-byte palette: 54 + 1024 =
// 1078.
constexpr int kBmpHeader = 1078;

// Closing through unique_ptr means every early return in the BMP load and save closes the file.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

uint32_t le32(const unsigned char *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

// ---- Working geometry ----

namespace {
// A working frame and the unbinned region it comes from; for software binning both are the same
// size.
struct Geometry {
    int width, height;             // the working frame the adjusted maps describe
    int regionWidth, regionHeight; // the unbinned sensor region
    bool hardware;
};
} // namespace

static Geometry workingGeometry(CCameraBase &c) {
    Geometry g{};
    g.hardware = c.IsHardwareBin();
    g.regionWidth = c.iImgWidth * c.iBin;
    g.regionHeight = c.iImgHeight * c.iBin;
    if (g.hardware) {
        // With hardware binning at bin 4 the maps are twice the image size; at other bins they are
        // the image size. Example: image 1000 wide, bin 4: width 2000, regionWidth 4000. Without
        // hardware binning, width is 4000 too.
        int f = c.iBin == 4 ? 2 : 1;
        g.width = c.iImgWidth * f;
        g.height = c.iImgHeight * f;
    } else {
        g.width = g.regionWidth;
        g.height = g.regionHeight;
    }
    return g;
}

// ---- Dark frames ----

bool CCameraBase::hasDarkFrame() {
    std::lock_guard lock(m_darkLock);
    return !m_darkFrame.empty();
}

std::string CCameraBase::darkPath() {
    std::lock_guard lock(m_darkLock);
    return m_darkPath;
}

size_t CCameraBase::hpcListCount() {
    std::lock_guard lock(m_hpcListLock);
    return m_hpcList.size();
}

size_t CCameraBase::darkListCount() {
    std::lock_guard lock(m_darkListLock);
    return m_darkList.size();
}

unsigned CCameraBase::darkAverage() {
    std::lock_guard lock(m_adjDarkLock);
    return m_darkAverage;
}

void CCameraBase::SetDarkSubtract(bool on) {
    bCutDark = on;
    if (on)
        return;
    std::lock_guard a(m_adjDarkLock);
    std::lock_guard d(m_darkLock);
    // Swapping with empty vectors gives the memory back, unlike clear(). The locks are taken in
    // the file's lock order.
    std::vector<unsigned char>().swap(m_darkFrame);
    std::vector<unsigned char>().swap(m_adjDark);
    std::lock_guard l(m_darkListLock);
    m_darkList.clear();
}

int CCameraBase::LoadBMPFromFile(const char *path) {
    // Only a regular file can be a dark frame: a device or a pipe named by a settings file could block.
    struct stat st {};
    // A null path, a failed stat or a non-regular file all become the open failure, code 6.
    const bool regular = path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
    File f(regular ? fopen(path, "rb") : nullptr);
    if (!f) {
        // Only an open failure turns dark subtraction off and frees the current dark data; the
        // other failures keep it.
        SetDarkSubtract(false);
        DbgPrint("LoadBMPFromFile", "Open file %s failed!\n", path ? path : "");
        return 6;
    }
    unsigned char header[14], info[40];
    if (fread(header, 1, sizeof header, f.get()) != sizeof header) {
        DbgPrint("LoadBMPFromFile", "Read bmp header failed!\n");
        return 0;
    }
    if (header[0] != 'B' || header[1] != 'M')
        return 0;
    if (fread(info, 1, sizeof info, f.get()) != sizeof info) {
        DbgPrint("LoadBMPFromFile", "Read bmp infomation failed!\n");
        return 0;
    }
    const int32_t width = static_cast<int32_t>(le32(info + 4));
    const int32_t height = static_cast<int32_t>(le32(info + 8));
    // Codes: 6 open failure, 7 size other than the full sensor, 0 any format or read error, 1
    // success.
    if (width != iMaxWidth || height != iMaxHeight)
        return 7;
    // Only 8-bit, uncompressed images are taken.
    if (le16(info + 14) != 8 || le32(info + 16) != 0)
        return 0;
    const uint32_t offset = le32(header + 10);
    const size_t bytes = static_cast<size_t>(iMaxWidth) * iMaxHeight;
    // The pixel offset must lie past both headers (at least 54 bytes). Pixels are then read as
    // width × height bytes in a row, with no row padding.
    if (offset < sizeof header + sizeof info || fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    // Read into a scratch frame: the present dark frame stays until the new one is complete.
    std::vector<unsigned char> scratch(bytes);
    if (fread(scratch.data(), 1, bytes, f.get()) != bytes)
        return 0;
    {
        std::lock_guard a(m_adjDarkLock);
        std::lock_guard d(m_darkLock);
        m_darkFrame.swap(scratch);
        // The adjusted buffer is full sensor size, which is the largest working frame
        // AdjustDarkBuff can fill.
        if (m_adjDark.size() != bytes)
            m_adjDark.assign(bytes, 0);
        m_darkPath = path;
    }
    // The new frame is mapped to the current geometry before subtraction is switched on.
    AdjustDarkBuff();
    bCutDark = true;
    DbgPrint("LoadBMPFromFile", "Open file %s --> succeed!\n", path);
    return 1;
}

bool CCameraBase::SaveBMPToFile(const char *path) {
    // The dark lock is held for the whole write, so the frame cannot change mid-file, and it also
    // guards m_darkPath.
    std::lock_guard d(m_darkLock);
    if (m_darkFrame.empty() || !path)
        return false;
    // Each row is padded to a multiple of 4 bytes, for example width 1001 gives 1004. The padding
    // bytes stay 0 from line.
    const uint32_t row = (static_cast<uint32_t>(iMaxWidth) + 3) & ~3u;
    const uint32_t dataBytes = row * static_cast<uint32_t>(iMaxHeight);
    unsigned char head[kBmpHeader] = {'B', 'M'};
    put32(head + 2, kBmpHeader + dataBytes);
    put32(head + 10, kBmpHeader);
    put32(head + 14, 40);
    put32(head + 18, static_cast<uint32_t>(iMaxWidth));
    put32(head + 22, static_cast<uint32_t>(iMaxHeight));
    head[26] = 1;
    head[28] = 8;
    put32(head + 34, dataBytes);
    put32(head + 46, 256);
    // A gray palette: entry i has blue, green and red all equal to i, so each pixel's byte is its
    // brightness.
    for (int i = 0; i < 256; ++i)
        memset(head + 54 + 4 * i, i, 3);
    File f(fopen(path, "wb+"));
    if (!f)
        return false;
    bool ok = fwrite(head, 1, sizeof head, f.get()) == sizeof head;
    std::vector<unsigned char> line(row, 0);
    for (int y = 0; y < iMaxHeight && ok; ++y) {
        memcpy(line.data(), m_darkFrame.data() + static_cast<size_t>(y) * iMaxWidth,
               static_cast<size_t>(iMaxWidth));
        ok = fwrite(line.data(), 1, row, f.get()) == row;
    }
    // The flush result is checked as well, and the path is recorded only when every write
    // succeeded.
    ok = fflush(f.get()) == 0 && ok;
    if (ok) {
        m_darkPath = path;
        DbgPrint("SaveBMPToFile", "Save file %s --> succeed!\n", path);
    }
    return ok;
}

void CCameraBase::AdjustDarkBuff() {
    std::unique_lock a(m_adjDarkLock);
    std::unique_lock d(m_darkLock);
    // Both buffers must already exist; LoadBMPFromFile and AccumulateDark allocate them.
    if (m_darkFrame.empty() || m_adjDark.empty())
        return;
    const Geometry g = workingGeometry(*this);
    const int bin = iBin;
    // m is how many sensor pixels of one colour merge per axis; with hardware binning at bin 4
    // that is 2, since the frame is already twice the image size.
    const int m = bin == 4 && bHardwareBin ? 2 : bin;
    if (static_cast<size_t>(g.width) * g.height > m_adjDark.size())
        return;
    // The hardware path adds into cells, so they are cleared first; the other path overwrites
    // every cell it uses.
    if (g.hardware)
        std::fill(m_adjDark.begin(), m_adjDark.end(), 0);
    const int sx = iStartX, sy = iStartY;
    for (int i = 0; i < g.regionHeight; ++i) {
        for (int j = 0; j < g.regionWidth; ++j) {
            // Source pixels outside the sensor frame are skipped, so a bad start offset cannot
            // read past the buffer.
            int64_t src = static_cast<int64_t>(sx + j) + static_cast<int64_t>(sy + i) * iMaxWidth;
            if (src < 0 || src >= static_cast<int64_t>(m_darkFrame.size()))
                continue;
            int value = m_darkFrame[static_cast<size_t>(src)];
            if (!g.hardware) {
                m_adjDark[static_cast<size_t>(j) + static_cast<size_t>(i) * g.width] =
                    static_cast<unsigned char>(value);
                continue;
            }
            // Each bin has 16 offset entries, even for columns and odd for rows, indexed by pixel
            // parity; 127 means no shift.
            int u = pBinPosAdjust[std::clamp(bin, 0, 4) * 16 + 2 * (j % 2)];
            int v = pBinPosAdjust[std::clamp(bin, 0, 4) * 16 + 2 * (i % 2) + 1];
            // Keeping j % 2 preserves the Bayer parity while same-colour pixels merge. At bin 2 (m
            // 2, no shift), columns 0 and 2 go to cell 0, 1 and 3 to cell 1, and 4 to cell 2.
            int x = (j % 2) + 2 * ((u == 127 ? j : j + u) / (2 * m));
            int y = (i % 2) + 2 * ((v == 127 ? i : i + v) / (2 * m));
            if (x < 0 || x >= g.width || y < 0 || y >= g.height)
                continue;
            // Unless the hardware bin adds, each of the m × m contributions is scaled down by m ×
            // m, which averages them.
            if (!bHWBinAdds)
                value = value / m / m;
            unsigned char &cell = m_adjDark[static_cast<size_t>(x) + static_cast<size_t>(y) * g.width];
            // Sums stop at 255 rather than wrapping.
            cell = static_cast<unsigned char>(std::min(255, cell + value));
        }
    }
    // The raw frame is done with; the adjusted lock stays held while the average and the list are
    // computed from m_adjDark.
    d.unlock();
    m_adjDarkWidth = g.width;
    m_adjDarkHeight = g.height;
    const size_t pixels = static_cast<size_t>(g.width) * g.height;
    uint64_t sum = 0;
    for (size_t i = 0; i < pixels; ++i)
        sum += m_adjDark[i];
    // An empty frame gives 0, not a division by zero.
    m_darkAverage = pixels ? static_cast<unsigned>(sum / pixels) : 0;
    DbgPrint("AdjustDarkBuff", "avarage:%d\n", m_darkAverage);
    std::vector<unsigned> list;
    for (size_t i = 0; i < pixels; ++i)
        if (m_adjDark[i] > m_darkAverage && m_adjDark[i] - m_darkAverage > 30)
            list.push_back(static_cast<unsigned>(i));
    // The list lock is taken before the adjusted lock is released, keeping the lock order.
    std::lock_guard l(m_darkListLock);
    a.unlock();
    m_darkList.swap(list);
    DbgPrint("AdjustDarkBuff", "Dead pixel:%d\n", static_cast<int>(m_darkList.size()));
}

void CCameraBase::SubtractDark() {
    // With auto exposure, frames of 499999 µs or shorter are left alone.
    if (!bCutDark || (bAutoExp && lExpTimeUs <= 499999))
        return;
    std::lock_guard a(m_adjDarkLock);
    if (m_adjDark.empty() || !pImgBuf)
        return;
    imgProc.SubDark(pImgBuf, m_adjDarkWidth, m_adjDarkHeight, static_cast<int>(m_darkAverage),
                    m_adjDark.data());
}

void CCameraBase::StartDarkAccumulation() {
    const double seconds = lExpTimeUs / 1e6;
    // Shorter exposures average more frames: 0.05 s gives 5, 0.2 s gives 4, 0.5 s gives 3, 0.7 s
    // gives 2, anything longer gives 1.
    m_accumFrames = seconds < 0.101 ? 5 : seconds < 0.326 ? 4 : seconds < 0.551 ? 3 : seconds < 0.776 ? 2 : 1;
    m_accumCounter = 0;
    m_accumulating = true;
}

void CCameraBase::AccumulateDark() {
    if (!m_accumulating || !pImgBuf)
        return;
    const size_t bytes = static_cast<size_t>(iMaxWidth) * iMaxHeight;
    {
        std::lock_guard a(m_adjDarkLock);
        std::lock_guard d(m_darkLock);
        // The first frame of a run resets the sum, so a frame left from an earlier run is not
        // added to.
        if (m_darkFrame.size() != bytes || m_accumCounter == 0)
            m_darkFrame.assign(bytes, 0);
        if (m_adjDark.size() != bytes)
            m_adjDark.assign(bytes, 0);
        // Each frame adds its value divided by the frame count, rounded down and capped at 255:
        // with 4 frames, a pixel of 100 adds 25 each time.
        for (size_t i = 0; i < bytes; ++i)
            m_darkFrame[i] =
                static_cast<unsigned char>(std::min(255, m_darkFrame[i] + pImgBuf[i] / m_accumFrames));
    }
    // After the last frame the result is mapped to the working geometry and accumulation stops; no
    // further frames are added.
    if (++m_accumCounter >= m_accumFrames) {
        AdjustDarkBuff();
        m_accumulating = false;
    }
}

// ---- Hot pixels ----

bool CCameraBase::SetHPCStates(bool on) {
    // Switching off always returns false. A failed load clears bHPC again, so the flag is set only
    // while a table is loaded.
    bHPC = on;
    if (!on) {
        std::lock_guard l(m_hpcListLock);
        m_hpcList.clear();
        return false;
    }
    if (LoadHPCTable()) {
        DbgPrint("SetHPCStates", "Load HPC table success\n");
        return true;
    }
    DbgPrint("SetHPCStates", "Load HPC table error\n");
    bHPC = false;
    return false;
}

bool CCameraBase::Uncompress(const unsigned char *table, int length, unsigned char *bitmap, int bitmapBytes) {
    if (!table || length < 8 || !bitmap)
        return false;
    std::vector<unsigned char> scratch(static_cast<size_t>(bitmapBytes), 0);
    int block = 0;
    // Each entry is a 2-byte pair after the 8-byte header; a trailing odd byte is ignored.
    for (int i = 8; i + 1 < length; i += 2) {
        unsigned char position = table[i], value = table[i + 1];
        // A zero pair moves on to the next 256-byte block; the compressor never stores a zero
        // value, so the pair cannot be data.
        if (position == 0 && value == 0) {
            block += 256;
            continue;
        }
        // The nibbles are swapped back: a stored 0xA2 in block 512 gives byte 512 + 0x2A.
        int index = block + (position >> 4) + ((position & 0x0F) << 4);
        if (index >= bitmapBytes) {
            DbgPrint("Uncompress", "Uncompress over flow,block%d,x%d,y%d\n", block, position >> 4,
                     position & 0x0F);
            // An index past the bitmap fails the whole decode, and the output stays untouched
            // because the work is done in scratch.
            return false;
        }
        scratch[static_cast<size_t>(index)] = value;
    }
    memcpy(bitmap, scratch.data(), scratch.size());
    return true;
}

std::vector<unsigned char> CCameraBase::CompressHPC(const unsigned char *bitmap, int bitmapBytes,
                                                    int capacity) {
    std::vector<unsigned char> out = {'A', 'S', 'I', 'D', 0, 0, 0, 0};
    const int blocks = (bitmapBytes + 255) / 256;
    for (int b = 0; b < blocks; ++b) {
        // Only non-zero bytes are stored, each as a swapped-nibble position and its value, with a
        // zero pair between blocks.
        for (int p = 0; p < 256 && b * 256 + p < bitmapBytes; ++p) {
            unsigned char value = bitmap[b * 256 + p];
            if (!value)
                continue;
            // Once the output would pass capacity − 4, further bytes of the current block are
            // dropped; later blocks are still tried.
            if (static_cast<int>(out.size()) + 2 > capacity - 4)
                break;
            out.push_back(static_cast<unsigned char>((p & 0x0F) << 4 | p >> 4));
            out.push_back(value);
        }
        if (b + 1 < blocks && static_cast<int>(out.size()) + 2 <= capacity - 4) {
            out.push_back(0);
            out.push_back(0);
        }
    }
    const uint32_t length = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    return out;
}

bool CCameraBase::LoadHPCTable() {
    if (m_hpcMap.empty())
        return false;
    // Flash access is opened with 0 and closed with 1; every path after this reaches the closing
    // call.
    SendFlashCmd(0);
    std::vector<unsigned char> table(kPage, 0);
    bool ok = ReadBlock(table.data(), kPage, kHpcAddress, 0xC3);
    // The length is big-endian and counts the header, as CompressHPC writes it.
    const int length = ok ? static_cast<int>(static_cast<uint32_t>(table[4]) << 24 | table[5] << 16 |
                                             table[6] << 8 | table[7])
                          : 0;
    if (!ok || memcmp(table.data(), "ASID", 4) != 0) {
        ok = false;
    } else if (length > kHpcMaxLength || length < 8) {
        DbgPrint("LoadHPCTable", "LoadHPCTable: HPC data length too big\n");
        ok = false;
    } else {
        DbgPrint("LoadHPCTable", "LoadHPC: Compressed length: %d :\n", length);
        // The buffer is rounded up to whole pages so page reads stay inside it; 5000 bytes gives
        // 6144.
        table.resize(static_cast<size_t>((length + kPage - 1) / kPage) * kPage, 0);
        // Full pages after the first are read with up to 3 attempts each; for 5000 bytes that is
        // only page 1.
        for (int page = 1; ok && (page + 1) * kPage <= length; ++page) {
            ok = false;
            for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
                ok = ReadBlock(table.data() + page * kPage, kPage, kHpcAddress + page * kPage, 0xC3);
                if (!ok)
                    DbgPrint("LoadHPCTable", "fail %d\n", page);
            }
        }
        const int rest = length % kPage, lastPage = length / kPage;
        // The part page is read rounded up to 256 bytes: for 5000, 904 bytes remain, so 1024 are
        // read at page 2. A table shorter than one page is already in page 0.
        if (ok && rest && lastPage > 0)
            ok = ReadBlock(table.data() + lastPage * kPage, (rest + 255) / 256 * 256,
                           kHpcAddress + lastPage * kPage, 0xC3);
        // One bit per sensor pixel.
        const int bitmapBytes = iMaxWidth * iMaxHeight / 8;
        std::vector<unsigned char> bitmap(static_cast<size_t>(bitmapBytes), 0);
        if (ok)
            ok = Uncompress(table.data(), length, bitmap.data(), bitmapBytes);
        if (ok) {
            {
                std::lock_guard l(m_hpcListLock);
                // Bit k of byte n marks pixel 8n + k.
                for (int n = 0; n < bitmapBytes; ++n)
                    for (int k = 0; k < 8; ++k)
                        m_hpcMap[static_cast<size_t>(8 * n + k)] = (bitmap[static_cast<size_t>(n)] >> k) & 1;
            }
            AdjustHPCTable();
        }
    }
    SendFlashCmd(1);
    return ok;
}

void CCameraBase::AdjustHPCTable() {
    std::lock_guard l(m_hpcListLock);
    if (m_hpcMap.empty() || m_adjHpcMap.empty())
        return;
    const Geometry g = workingGeometry(*this);
    if (static_cast<size_t>(g.width) * g.height > m_adjHpcMap.size())
        return;
    const int bin = std::clamp(iBin.load(), 0, 4);
    // f is twice the number of merged same-colour pixels per axis, matching m in AdjustDarkBuff:
    // at bin 2 it is 4, and at bin 4 with hardware binning, 4.
    const int f = bin == 4 && bHardwareBin ? 4 : 2 * bin;
    if (g.hardware)
        std::fill(m_adjHpcMap.begin(), m_adjHpcMap.end(), 0);
    const int sx = iStartX, sy = iStartY;
    for (int i = 0; i < g.regionHeight; ++i) {
        for (int j = 0; j < g.regionWidth; ++j) {
            int64_t src = static_cast<int64_t>(sx + j) + static_cast<int64_t>(sy + i) * iMaxWidth;
            unsigned char value = src >= 0 && src < static_cast<int64_t>(m_hpcMap.size()) ? m_hpcMap[src] : 0;
            if (!g.hardware) {
                m_adjHpcMap[static_cast<size_t>(j) + static_cast<size_t>(i) * g.width] = value;
                continue;
            }
            if (!value)
                continue;
            // A hot pixel marks every binned cell that any of its offset positions of the same
            // parity falls into; after the first, a 127 entry ends the offsets.
            for (int k = j % 2; k < 8; k += 2) {
                int u = pBinPosAdjust[bin * 16 + 2 * k];
                if (k > 1 && u == 127)
                    break;
                for (int l2 = i % 2; l2 < 8; l2 += 2) {
                    int v = pBinPosAdjust[bin * 16 + 2 * l2 + 1];
                    if (l2 > 1 && v == 127)
                        break;
                    int x = (j % 2) + 2 * ((u == 127 ? j : j + u) / f);
                    int y = (i % 2) + 2 * ((v == 127 ? i : i + v) / f);
                    if (x >= 0 && x < g.width && y >= 0 && y < g.height)
                        m_adjHpcMap[static_cast<size_t>(x) + static_cast<size_t>(y) * g.width] = value;
                }
            }
        }
    }
    m_adjHpcWidth = g.width;
    m_adjHpcHeight = g.height;
    // The list is rebuilt from the map, so it holds the indices of hot cells in the working frame.
    m_hpcList.clear();
    for (size_t i = 0, n = static_cast<size_t>(g.width) * g.height; i < n; ++i)
        if (m_adjHpcMap[i])
            m_hpcList.push_back(static_cast<unsigned>(i));
    DbgPrint("AdjustHPCTable", "HPC Dead pixel:%d\n", static_cast<int>(m_hpcList.size()));
}

template <typename Pixel>
static void replaceFromNeighbours(Pixel *frame, int width, int height, unsigned index, int c, bool average) {
    const int r = static_cast<int>(index / static_cast<unsigned>(width));
    const int q = static_cast<int>(index % static_cast<unsigned>(width));
    // Rows past the frame are ignored, and so are frames too narrow to have a same-colour
    // neighbour on both sides.
    if (r >= height || width <= 2 * c)
        return;
    // Near the top or left edge the pixel c to the right is copied, near the bottom or right edge
    // the pixel c to the left. Inside, the two are averaged only when average is set, otherwise
    // the pixel is left.
    if (r < c || q < c)
        frame[index] = frame[index + c];
    else if (q >= width - c || r >= height - c)
        frame[index] = frame[index - c];
    else if (average)
        frame[index] = static_cast<Pixel>((frame[index - c] + frame[index + c]) >> 1);
}

void CCameraBase::ApplyHPC() {
    if (!pImgBuf)
        return;
    const bool is16 = b16Bit;
    // c is the distance to the nearest pixel of the same colour: 2 in a Bayer frame, 1 in mono.
    const int c = bColor ? 2 : 1;
    const char *model = szModelName;
    // For these model names, fixed 16-bit pixels have their low 2 bits cleared, for the rest their
    // low 4.
    const bool fourteen =
        strstr(model, "178") || strstr(model, "071") || strstr(model, "094") || strstr(model, "128");
    auto *p16 = reinterpret_cast<uint16_t *>(pImgBuf);
    if (bHPC) {
        std::lock_guard l(m_hpcListLock);
        const int w = m_adjHpcWidth, h = m_adjHpcHeight;
        for (unsigned index : m_hpcList) {
            if (w <= 0)
                break;
            const int r = static_cast<int>(index / static_cast<unsigned>(w)), q = static_cast<int>(index % w);
            // Hot pixels within c of the border are copied from one side; the rest go to
            // FixPixel16 or FixPixel8 with the adjusted map.
            if (r < c || q < c || q >= w - c || r >= h - c) {
                if (is16)
                    replaceFromNeighbours(p16, w, h, index, c, false);
                else
                    replaceFromNeighbours(pImgBuf, w, h, index, c, false);
            } else if (is16) {
                if (FixPixel16(p16, q, r, static_cast<int>(index), 7680, c, w, h, m_adjHpcMap.data()))
                    p16[index] = static_cast<uint16_t>(p16[index] & (fourteen ? ~3u : ~15u));
            } else {
                FixPixel8(pImgBuf, q, r, static_cast<int>(index), 30, c, w, h, m_adjHpcMap.data());
            }
        }
    }
    // Pixels from the dark list are replaced by the average of their neighbours c away on each
    // side.
    if (bCutDark) {
        std::lock_guard l(m_darkListLock);
        const int w = m_adjDarkWidth, h = m_adjDarkHeight;
        for (unsigned index : m_darkList) {
            if (w <= 0)
                break;
            if (is16)
                replaceFromNeighbours(p16, w, h, index, c, true);
            else
                replaceFromNeighbours(pImgBuf, w, h, index, c, true);
        }
    }
}

bool CCameraBase::SaveHPCTable() {
    const int bitmapBytes = iMaxWidth * iMaxHeight / 8;
    std::vector<unsigned char> bitmap(static_cast<size_t>(bitmapBytes), 0);
    {
        std::lock_guard a(m_adjDarkLock);
        std::lock_guard d(m_darkLock);
        std::lock_guard h(m_hpcListLock);
        if (m_darkFrame.empty() || m_hpcMap.empty())
            return false;
        // The table is rebuilt from the raw dark frame against the adjusted average, with the same
        // more-than-30 test as AdjustDarkBuff. m_hpcMap is overwritten to match.
        for (size_t i = 0; i < m_darkFrame.size() && i / 8 < bitmap.size(); ++i) {
            bool hot = m_darkFrame[i] > m_darkAverage && m_darkFrame[i] - m_darkAverage > 30;
            m_hpcMap[i] = hot;
            if (hot)
                bitmap[i / 8] |= static_cast<unsigned char>(1 << (i % 8));
        }
    }
    // The bitmap size is the capacity, so a table that cannot be compressed below it is cut short.
    std::vector<unsigned char> table = CompressHPC(bitmap.data(), bitmapBytes, bitmapBytes);
    const int length = static_cast<int>(table.size());
    DbgPrint("SaveHPCTable", "SaveHPC: Compressed length: %d :\n", length);
    if (length > kHpcMaxLength) {
        DbgPrint("SaveHPCTable", "SaveHPC: Compressed length too big\n");
        return false;
    }
    table.resize(static_cast<size_t>((length + 255) / 256 * 256), 0);
    SendFlashCmd(0);
    bool ok = true;
    // Enough 0x10000-byte sectors are erased from sector 4 to cover the table: 70000 bytes erases
    // sectors 4 and 5.
    for (int sector = 4; ok && (sector - 4) * 0x10000 < length; ++sector) {
        if (EraseSector(static_cast<uint16_t>(sector), 0xC4) != 0) {
            DbgPrint("SaveHPCTable", "Erase SPI FLASH sector %d failed :\n", sector);
            ok = false;
        }
    }
    for (int offset = 0, page = 0; ok && offset < static_cast<int>(table.size()); offset += kPage, ++page) {
        const int chunk = std::min(kPage, static_cast<int>(table.size()) - offset);
        bool verified = false;
        // Each page is written, read back and compared, up to 3 times; one page that never matches
        // ends the save as a failure.
        for (int attempt = 1; attempt <= 3 && !verified; ++attempt) {
            std::vector<unsigned char> back(static_cast<size_t>(chunk), 0);
            WriteBlock(table.data() + offset, chunk, kHpcAddress + offset, 0xC2);
            verified = ReadBlock(back.data(), chunk, kHpcAddress + offset, 0xC3) &&
                       memcmp(back.data(), table.data() + offset, static_cast<size_t>(chunk)) == 0;
            if (!verified)
                DbgPrint("SaveHPCTable", "fail %d try again :%d\n", page, attempt);
        }
        ok = verified;
    }
    SendFlashCmd(1);
    return ok;
}
