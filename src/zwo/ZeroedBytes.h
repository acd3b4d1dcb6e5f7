#pragma once
// ZeroedBytes: a zero-filled byte array taken with calloc. A camera's full-sensor buffers run to
// hundreds of megabytes, and the system hands allocations that large over already zeroed: taken
// this way, no page of them is touched (and paid for) until a frame is written into it, where a
// vector or `new[]()` would write every byte at open.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

// ThreadSanitizer's calloc writes every byte of the block and its free walks the whole range, which
// made opening a large model cost seconds in that build: there the blocks are mapped directly (the
// system's fresh pages are zero). The address sanitizer keeps calloc, which gives it the redzones
// that catch an overrun.
#if defined(__SANITIZE_THREAD__)
#define QB_ZEROED_BYTES_MAPPED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QB_ZEROED_BYTES_MAPPED 1
#endif
#endif
#ifdef QB_ZEROED_BYTES_MAPPED
#include <sys/mman.h>
#endif

class ZeroedBytes {
public:
    ZeroedBytes() = default;
    explicit ZeroedBytes(size_t size) { assign(size); }
    ~ZeroedBytes() { release(m_data, m_size); }
    ZeroedBytes(const ZeroedBytes &) = delete;
    ZeroedBytes &operator=(const ZeroedBytes &) = delete;

    // `size` zero bytes; what was held before is gone. Throws std::bad_alloc when memory is short.
    void assign(size_t size) {
        if (size == m_size) {
            if (m_data)
                std::memset(m_data, 0, m_size);
            return;
        }
        release(m_data, m_size);
        m_data = nullptr;
        m_size = 0;
        if (size == 0)
            return;
        m_data = allocate(size);
        m_size = size;
    }

    // A zeroed block of `size` bytes for a caller that gives it back with release(block, size).
    static unsigned char *allocate(size_t size) {
#ifdef QB_ZEROED_BYTES_MAPPED
        void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<unsigned char *>(data);
#else
        auto *data = static_cast<unsigned char *>(std::calloc(size, 1));
        if (!data)
            throw std::bad_alloc();
        return data;
#endif
    }
    static void release(unsigned char *data, size_t size) {
        if (!data)
            return;
#ifdef QB_ZEROED_BYTES_MAPPED
        munmap(data, size);
#else
        (void)size;
        std::free(data);
#endif
    }

    unsigned char *data() {
        return m_data;
    }
    const unsigned char *data() const {
        return m_data;
    }
    size_t size() const {
        return m_size;
    }
    bool empty() const {
        return m_size == 0;
    }
    unsigned char &operator[](size_t i) {
        return m_data[i];
    }
    unsigned char operator[](size_t i) const {
        return m_data[i];
    }
    unsigned char *begin() {
        return m_data;
    }
    unsigned char *end() {
        return m_data + m_size;
    }

private:
    unsigned char *m_data = nullptr;
    size_t m_size = 0;
};
