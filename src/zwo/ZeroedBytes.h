#pragma once
// ZeroedBytes: a zero-filled byte array taken with calloc. A camera's full-sensor buffers run to
// hundreds of megabytes, and the system hands allocations that large over already zeroed: taken
// this way, no page of them is touched (and paid for) until a frame is written into it, where a
// vector or `new[]()` would write every byte at open.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

class ZeroedBytes {
public:
    ZeroedBytes() = default;
    explicit ZeroedBytes(size_t size) { assign(size); }
    ~ZeroedBytes() { std::free(m_data); }
    ZeroedBytes(const ZeroedBytes &) = delete;
    ZeroedBytes &operator=(const ZeroedBytes &) = delete;

    // `size` zero bytes; what was held before is gone. Throws std::bad_alloc when memory is short.
    void assign(size_t size) {
        if (size == m_size) {
            if (m_data)
                std::memset(m_data, 0, m_size);
            return;
        }
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        if (size == 0)
            return;
        m_data = allocate(size);
        m_size = size;
    }

    // A calloc'd block of `size` bytes for a caller that frees it with std::free.
    static unsigned char *allocate(size_t size) {
        auto *data = static_cast<unsigned char *>(std::calloc(size, 1));
        if (!data)
            throw std::bad_alloc();
        return data;
    }

    unsigned char *data() { return m_data; }
    const unsigned char *data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    unsigned char &operator[](size_t i) { return m_data[i]; }
    unsigned char operator[](size_t i) const { return m_data[i]; }
    unsigned char *begin() { return m_data; }
    unsigned char *end() { return m_data + m_size; }

private:
    unsigned char *m_data = nullptr;
    size_t m_size = 0;
};
