#pragma once
// The memory room of the loads of gzip and bzip2 files: what this process may still use, and one
// account of the shares the loads under way hold of it.

#ifndef QB_IMAGE_LIBRARY
#error "an internal header of the image library: only its own sources include it"
#endif

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace FitsReading {

// What this process may still take, in bytes; -1 where nothing is known. Memory: the least of what
// the machine has free (MemAvailable) and what its control groups allow (each group up to the root:
// its limit less its use; cgroup v2's memory.max or v1's memory.limit_in_bytes). An unzipped copy
// lives in pages of the process's own (its group pays for them; an out-of-memory kill follows, not
// a failed write), so the machine's figure alone let a file get the program killed under a limit of
// its own. Address space: what its address-space limit leaves (the limit less VmSize), which only
// what is mapped here takes: the planes, not the copy, which is read through its path.
struct MemoryRoom {
    int64_t memory = -1, address = -1;
};
MemoryRoom memoryRoom();
// What a load will hold: memory, and of it what is mapped in this process's address space.
struct MemoryNeed {
    int64_t memory = 0, address = 0;
};

// One account of the memory room for the loads under way. Images open on a thread pool: loads at
// once each passed a check of the room alone and together took more than there was (four loads of
// a 512 MB file under a 2 GB limit held 2 GB of unzipped copies and 2 GB of planes). Each load takes
// a share of what it will hold before it unzips its image, and gives it back when it ends. The room
// is measured anew at each decision, so what the loads under way have already made is counted in the
// measure and again in their shares: a load may wait longer than it had to, never take more than
// there is. A load waits only while some load that can end holds a share, one whose thread is not
// itself waiting: a thread that waits in a second load while its first holds a share would wait for
// itself, and two such threads for each other. With none, the measure is the whole room, and the
// load fits or is refused.
class MemoryAccount {
public:
    static MemoryAccount &instance();
    struct Decision {
        bool taken = false;
        bool addressShort = false; // not taken for want of address space, the memory sufficing
        MemoryNeed others;         // what the other loads under way hold
        MemoryRoom room;           // what this process may still use
    };
    // Makes the share `*id` (0 for none yet) one of `need`, waiting for room as above. The share
    // held before is given back first, so a load that grows never waits while it holds one. Planes
    // the plane pool keeps are given back before a load that does not fit waits or is refused.
    Decision take(uint64_t *id, MemoryNeed need);
    void giveBack(uint64_t id);
    // The memory the shares hold.
    int64_t heldBytes();

private:
    struct Share {
        uint64_t id = 0;
        std::thread::id owner;
        MemoryNeed need;
    };
    // Under the lock.
    void release(uint64_t id);
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Share> _shares;
    std::vector<std::thread::id> _waiting; // the threads of the loads waiting for room
    uint64_t _next = 1;
};

} // namespace FitsReading
