#pragma once
// CFrameBuf carries finished frames from a camera's working thread to the caller of GetImage: two slots
// as large as the largest frame, and a copy thread (InsertBufThd) that moves a handed-over frame into a
// free slot so that the working thread can go back to its USB transfer at once.
//
// Threads: the working thread (InsertBuf, ResetBuf, WaitReleased), the copy thread, and readers
// (ReadBuf, IsBuffHeadCorrect). The queue state changes only under the queue lock; the copy itself
// runs outside it, into the write slot, which no reader touches. A handed-over source must not be
// written again until WaitReleased says the copy thread is done with it.
// Readers waiting for a frame are woken by StopReaders (capture stopped, camera closed); they then
// get no frame unless one is already waiting.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ZeroedBytes.h"

class CFrameBuf {
public:
    explicit CFrameBuf(int64_t slotSize);
    ~CFrameBuf();
    CFrameBuf(const CFrameBuf &) = delete;
    CFrameBuf &operator=(const CFrameBuf &) = delete;

    void StartInstBufThr();
    void StopInstBufThr();
    void ResetBuf();
    bool InsertBuf(const void *data, int length);
    bool ReadBuf(void *destination, unsigned length, int waitMs);
    bool IsBuffHeadCorrect(int expected, int waitMs);

    // Waits (device time; -1 for ever) until the copy thread no longer holds `data`; true when released.
    bool WaitReleased(const void *data, int waitMs);
    // Wakes every reader waiting on an empty queue, and keeps later readers from waiting, until
    // AllowReaders.
    void StopReaders();
    void AllowReaders();

    int64_t slotSize() const { return m_slotSize; }
    int count();

private:
    void InsertBufThd();
    bool waitFrame(std::unique_lock<std::mutex> &lock, int waitMs);

    int64_t m_slotSize;
    ZeroedBytes m_slots[2];
    int m_readIndex = 0;
    int m_writeIndex = 0;
    int m_count = 0;
    const void *m_pending = nullptr;
    int m_pendingLength = 0;
    bool m_busy = false;
    bool m_threadRunning = false;
    bool m_readersStopped = false;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_frameReady;
    std::condition_variable m_handedOver;
    std::condition_variable m_released;
};

// Kit utilities.
int IntMax(int a, int b);
int IntMin(int a, int b);
// Milliseconds of device time on a steady clock (the kit's time helper).
uint64_t GetTickMs();
