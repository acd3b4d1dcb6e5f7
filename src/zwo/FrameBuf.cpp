/*
 * Hand-overs go from InsertBuf, which only records the source pointer, to InsertBufThd, which
 * copies it into m_slots[m_writeIndex], flips the write index and raises m_count, then to ReadBuf,
 * which copies from m_slots[m_readIndex] and flips the read index. Both indexes alternate in the
 * same order, so with m_count at most 2 the read index always points at the oldest unread frame.
 * m_pending and m_busy allow one hand-over at a time.
 */
#include "FrameBuf.h"

#include "ZwoLog.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstring>

// Both slots are sized once here; InsertBuf cuts a longer frame to this size and ReadBuf copies at
// most this much.
CFrameBuf::CFrameBuf(int64_t slotSize) : m_slotSize(slotSize) {
    m_slots[0].assign(static_cast<size_t>(slotSize));
    m_slots[1].assign(static_cast<size_t>(slotSize));
}

CFrameBuf::~CFrameBuf() {
    StopInstBufThr();
}

void CFrameBuf::StartInstBufThr() {
    std::lock_guard lock(m_lock);
    if (m_threadRunning)
        return;
    m_threadRunning = true;
    // If the thread can't be started the flag goes back to false, so InsertBuf keeps refusing
    // frames rather than handing one to no thread.
    try {
        m_thread = std::thread(&CFrameBuf::InsertBufThd, this);
    } catch (...) {
        m_threadRunning = false;
    }
}

void CFrameBuf::StopInstBufThr() {
    {
        std::lock_guard lock(m_lock);
        if (!m_threadRunning)
            return;
        m_threadRunning = false;
        DbgPrint("StopInstBufThr", ">> wait InsertBufThr exit\n");
        DbgPrint("StopInstBufThr", "StopInstBufThr 0\n");
        m_handedOver.notify_all();
    }
    DbgPrint("StopInstBufThr", "StopInstBufThr 1\n");
    // The join must come after the lock is released: the copy thread needs the lock to see the
    // cleared flag and leave its wait.
    if (m_thread.joinable())
        m_thread.join();
    DbgPrint("StopInstBufThr", "<< wait InsertBufThr exit\n");
    std::lock_guard lock(m_lock);
    // A source handed over but never copied is dropped, and WaitReleased callers are woken; their
    // predicate holds now that the thread is stopped.
    m_pending = nullptr;
    m_released.notify_all();
}

void CFrameBuf::ResetBuf() {
    std::lock_guard lock(m_lock);
    m_count = 0;
    m_readIndex = 0;
    m_writeIndex = 0;
}

int CFrameBuf::count() {
    std::lock_guard lock(m_lock);
    return m_count;
}

bool CFrameBuf::InsertBuf(const void *data, int length) {
    if (!data || length < 0)
        return false;
    std::lock_guard lock(m_lock);
    // Refused while both slots hold unread frames, while a copy runs or waits, or with no copy
    // thread; the caller keeps its buffer and may try again.
    if (m_count >= 2 || m_busy || m_pending || !m_threadRunning)
        return false;
    m_pending = data;
    m_pendingLength = static_cast<int>(std::min<int64_t>(length, m_slotSize));
    m_handedOver.notify_all();
    return true;
}

void CFrameBuf::InsertBufThd() {
    DbgPrint("InsertBufThd", "InsertBufThr begin\n");
    std::unique_lock lock(m_lock);
    while (m_threadRunning) {
        m_handedOver.wait(lock, [this] { return !m_threadRunning || m_pending; });
        if (!m_pending)
            continue;
        m_busy = true;
        const void *source = m_pending;
        int length = m_pendingLength;
        int slot = m_writeIndex;
        // Copying unlocked works because with m_count at 0 or 1 the write slot holds no unread
        // frame, and readers don't read it until m_count rises below.
        lock.unlock();
        memcpy(m_slots[slot].data(), source, static_cast<size_t>(length));
        lock.lock();
        m_pending = nullptr;
        m_writeIndex ^= 1;
        int before = m_count++;
        m_busy = false;
        // Readers wait only on an empty queue, so only the rise from 0 needs to wake them.
        if (before == 0)
            m_frameReady.notify_all();
        m_released.notify_all();
    }
    DbgPrint("InsertBufThd", "thread InsertBufThd Exit\n");
}

bool CFrameBuf::waitFrame(std::unique_lock<std::mutex> &lock, int waitMs) {
    auto ready = [this] { return m_count > 0 || m_readersStopped; };
    // How long a reader waits for a frame is a give-up bound: the read fails when it runs out.
    if (waitMs < 0)
        m_frameReady.wait(lock, ready);
    else
        zwo::waitForAtLimit(m_frameReady, lock, waitMs, ready);
    return m_count > 0;
}

bool CFrameBuf::ReadBuf(void *destination, unsigned length, int waitMs) {
    if (!destination)
        return false;
    std::unique_lock lock(m_lock);
    if (!waitFrame(lock, waitMs))
        return false;
    memcpy(destination, m_slots[m_readIndex].data(),
           std::min<size_t>(length, static_cast<size_t>(m_slotSize)));
    m_readIndex ^= 1;
    if (m_count > 0)
        --m_count;
    return true;
}

// Example of the rounding: 1500 ms waits up to 2000 ms and 0 waits 1000 ms. The head is the first
// 4 bytes of the oldest unread frame, read without taking the frame off the queue.
bool CFrameBuf::IsBuffHeadCorrect(int expected, int waitMs) {
    std::unique_lock lock(m_lock);
    // The deadline is in whole seconds, as the first-generation readers expect.
    if (!waitFrame(lock, waitMs < 0 ? -1 : (waitMs / 1000 + 1) * 1000)) {
        DbgPrint("IsBuffHeadCorrect", "[%s] Read time out wait %dms\n", "IsBuffHeadCorrect", waitMs);
        return false;
    }
    int32_t head = 0;
    if (m_slotSize >= 4)
        memcpy(&head, m_slots[m_readIndex].data(), 4);
    return head == expected;
}

bool CFrameBuf::WaitReleased(const void *data, int waitMs) {
    std::unique_lock lock(m_lock);
    auto released = [this, data] { return m_pending != data || !m_threadRunning; };
    if (waitMs < 0) {
        m_released.wait(lock, released);
        return true;
    }
    return zwo::waitForAtLimit(m_released, lock, waitMs, released);
}

void CFrameBuf::StopReaders() {
    std::lock_guard lock(m_lock);
    m_readersStopped = true;
    m_frameReady.notify_all();
}

void CFrameBuf::AllowReaders() {
    std::lock_guard lock(m_lock);
    m_readersStopped = false;
}

int IntMax(int a, int b) {
    return a > b ? a : b;
}
int IntMin(int a, int b) {
    return a < b ? a : b;
}
uint64_t GetTickMs() {
    return zwo::tickMs();
}
