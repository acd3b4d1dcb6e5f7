#pragma once
// FITSPlanePool: frame-sized pixel planes kept for the next frame of the same size.
//
// A camera makes a new plane for every frame, debayering makes three more, and the frame shown
// before is let go at about the same time. Fresh memory for a plane of tens of megabytes costs a
// page fault per page on first touch, often more than the work done on the plane; freed on a pool
// thread, a plane also lands in that thread's malloc arena, where it stays resident. So a plane
// of a frame that goes away is kept here (FITSImage's destructor hands its planes in), and the
// next request for a plane of that many samples takes it, its pages already in memory.
//
// What is kept is bounded: at most keptPlanes planes, all of one size (a request or a plane of
// another size lets go of the others: the frame size changed), and planes no one has asked for in
// idleSeconds are freed, so an application left idle does not hold frames it no longer needs, but
// for the planes prepared for a connected camera's next frames (prepare()): the observer who
// starts a batch minutes after the last one would otherwise wait for fresh memory on its first
// frame (a page fault per page of every plane, most of a second for a 61 MP colour frame here).
//
// Planes are ordinary malloc() blocks: a plane taken here may be handed to anything that frees
// with free() (FITSImage takes it over), and any malloc() plane may be handed back. Only planes the
// pool handed out are kept; any other is freed at once, so cameras that allocate their own planes
// leave the pool to the planes that come from it (debayering's, files').
// Threads: every function may be called from any thread (one lock, held for list operations only;
// malloc() and free() of planes run outside it).

#include <cstdint>

namespace FITSPlanePool {

// Planes kept at most: a colour frame on show (gray and three colour planes), the one being
// prepared and the camera's next plane cycle through at most this many free ones; and two colour
// frames' planes prepared before a camera's first frame.
constexpr int keptPlanes = 8;
// Seconds after which kept planes no one asked for are freed.
constexpr double idleSeconds = 10.0;

// A plane of `samples` 16-bit samples (contents undefined), from malloc(): a kept one of that size
// when there is one, else a new one. Null for a count outside 1 ... FITSImage::maxPixels or when
// memory runs out.
uint16_t *take(int64_t samples);
// Hands back a plane of `samples` samples allocated with malloc(); a plane take() handed out is
// kept for a later take() or freed, any other is freed. Null is ignored.
void give(uint16_t *plane, int64_t samples);
// Frames of `samples` samples with `planesPerFrame` planes each (1 gray, 4 debayered: the gray
// plane and three colour planes; at most 4) are coming: a camera of that size is connected, its
// binning or subframe changed, or a batch starts. Makes the pool hold what the next two frames
// need (the one on show and the next) beside the planes of that size still out in frames, at most
// keptPlanes, each new plane's pages touched, so the frames' work meets no fresh memory; and keeps
// them while this stands: the idle trimmer frees only planes beyond them, and a plane of another
// size handed back (a frame from before the change) is freed rather than let go of them. Blocks
// while it touches the planes (a page fault per page): call it off the main thread. Replaces the
// last call; prepare(0, 0) withdraws (the camera went away). With the frame on show that is at
// most two frames' planes in memory while idle. `frames` 1 makes only what the next frame needs
// (the frame after's planes are made by a later call with 2), so that frame need not wait for both.
void prepare(int64_t samples, int planesPerFrame, int frames = 2);
// Frees every kept plane, withdraws what prepare() asked for and forgets the planes handed out.
void clear();
// Frees every kept plane (what prepare() asked for stands: later calls make planes again) and gives
// the bytes freed. A load of a file that does not fit in the memory left calls it before it waits
// or is refused: the kept planes are room it may take (a plane of the image let go just before is
// the very one the same file's load would take again).
int64_t freeKept();
// Planes of `samples` samples handed out by take() and not given back (for tests).
int issuedCount(int64_t samples);
// Planes kept now (for tests).
int keptCount();

} // namespace FITSPlanePool
