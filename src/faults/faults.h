// The fault switch of test builds. A test arms a fault and the platform call
// of that kind which it names fails: the next one, or the one after `skip`
// successful calls. Armed faults fire once. The switch can also end the
// process just before its Nth file-changing call (a kill at that point, as a
// crash or a power switch would leave things), and record the sequence of
// file-changing calls. Production builds do not contain this switch; Fire()
// and Changing() are then constants that the compiler removes.
#pragma once

#include <cstdint>
#ifdef VESKA_FAULTS
#include <vector>
#endif

namespace veska::platform::faults {

enum class Fault {
    Alloc,      // AllocBlock returns null
    Lock,       // LockBlock returns null
    Open,       // OpenExisting fails
    Create,     // a new file cannot be created (not as a name clash)
    Read,       // ReadAt fails
    ShortWrite, // Append transfers half the bytes (at least one less)
    SetLength,  // SetLength fails
    Replace,    // the rename of a new file over the old one fails
    Close,      // Close reports failure (the file is closed)
    Heap,       // AllocHeap returns null
    Flush,      // Flush / FlushDescriptor fail (the device reports an error)
    Table,      // the native GlobalAlloc's handle table cannot grow (it throws inside)
    FileLock,   // the change lock of a file cannot be taken
    Attributes, // a new file cannot be given the old one's extended attributes and ACL
                // (Windows: security descriptor)
    FlushFolder,// the folder's flush after a rename fails
    RemoveStale,// a stale new file of a killed change cannot be removed
    NoLinks,    // the file system has no hard links and no non-replacing rename (FAT):
                // a move that must not replace looks first, then renames (POSIX)
    NewFileLock,// a new file cannot be locked (ENOLCK: a file system without locks) (POSIX)
    NewFileLook,// the look at a new file once locked fails (POSIX)
    Count
};

// The platform calls that change what is on disk.
enum class Change {
    Create,       // a file is created (or emptied)
    Write,        // bytes are written
    SetLength,    // a file is cut or extended
    OwnerAndMode, // a new file is given the old one's owner and mode
    Attributes,   // ... its extended attributes and ACL, then its mode again
                  // (Windows: its security descriptor and creation time)
    Times,        // ... the times (and mode) of another file (the tool's)
    Flush,        // a file is flushed to the device
    Replace,      // a new file takes the old one's name
    FlushFolder,  // a folder is flushed to the device
    Remove,       // a file is removed (a stale new file, or an unfinished one)
};

#ifdef VESKA_FAULTS
// Makes the call of this kind after `skip` successful ones fail, with the
// reason `error` (errno) where the call's failure can have several (Create:
// EACCES unless told, as in a folder that takes no new file; ENOSPC for a
// full device, ENOLCK, EIO ...); 0 keeps the call's usual reason.
void Arm(Fault fault, int skip = 0, int error = 0);
// The reason the last armed fault of this kind was given, or `usual`.
int ErrorOf(Fault fault, int usual);
// Disarms every fault, the ending points and the recording.
void Reset();
// Called by the platform layer: true when this call must fail.
bool Fire(Fault fault);

// The exit status of a process ended by the switch.
inline constexpr int kEndedStatus = 86;
// Ends the process (_exit natively, ExitProcess on Windows), with nothing
// flushed or unwound, just before its nth file-changing call from now on
// (1 the next one); 0 never.
void EndBefore(int n);
// Ends the process in the middle of its nth file-changing call from now on:
// a write sends half of its bytes first, as a kill or a power cut can leave
// a write; any other call ends before it is made.
void EndHalfwayThrough(int n);
// The same, but that write sends only its first `bytes` bytes (all of them
// when it has fewer): a kill after each byte of a write, one run each.
void EndPartwayThrough(int n, std::int64_t bytes);
// Calls `act` just before the nth file-changing call from now on (1 the
// next one), once: what another process does to the file at that moment.
void ActBefore(int n, void (*act)());
// Called by a write of the platform layer just after Changing(): true when
// it is to send TornLength(count) of its bytes and then call EndNow().
bool Tearing();
std::int64_t TornLength(std::int64_t count);
[[noreturn]] void EndNow();
// Starts recording file-changing calls afresh.
void Record();
// What was recorded since Record().
std::vector<Change> Recorded();
// Called by the platform layer before each file-changing call.
void Changing(Change change);

// What the platform layer has handed out and not yet taken back: movable
// blocks (AllocBlock minus FreeBlock) and heap allocations (AllocHeap minus
// FreeHeap). Tests compare them before and after a call to show that a
// failure path releases everything it allocated.
long LiveBlocks();
long LiveHeap();
void Track(Fault kind, int delta);  // Alloc: blocks, Heap: heap allocations
// The bytes ReadAt was asked for since the start or Reset(): a test bounds
// what a call reads of a large file.
std::int64_t BytesRead();
void CountRead(std::int64_t count);
#else
constexpr bool Fire(Fault) { return false; }
constexpr int ErrorOf(Fault, int usual) { return usual; }
constexpr void Changing(Change) {}
constexpr bool Tearing() { return false; }
constexpr std::int64_t TornLength(std::int64_t count) { return count / 2; }
inline void EndNow() {}
constexpr void Track(Fault, int) {}
constexpr void CountRead(std::int64_t) {}
#endif

}  // namespace veska::platform::faults
