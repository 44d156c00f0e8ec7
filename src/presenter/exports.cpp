// Export shells of the presenter descriptions: they lock the handle, call the
// model and the text form, hand blocks and files over, and turn every failure
// into the interface's 0, null or -1. Nothing here throws: all allocation
// goes through the platform layer, which reports exhaustion by null (the
// paths of WritePresenterFile excepted, whose exhaustion is caught).
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "veska32.h"
#include "memory/blocks.h"
#include "durability/replace.h"
#include "presenter/model.h"
#include "presenter/text.h"

namespace {

namespace platform = veska::platform;
using veska::presenter::PresenterRecord;

// The description in a locked handle, or null when the block is not a live
// description: of another size, or without the signature (a closed one, or
// any other block a host passes in). Nothing in the block is followed before
// that is known.
PresenterRecord *LiveRecord(VESKA_HGLOBAL presenter, const platform::BlockLock &lock) {
    if (!lock || platform::BlockSize(presenter) != sizeof(PresenterRecord)) return nullptr;
    std::uint32_t signature;
    std::memcpy(&signature, lock.bytes() + offsetof(PresenterRecord, signature), sizeof signature);
    if (signature != veska::presenter::kLiveRecord) return nullptr;
    return std::launder(reinterpret_cast<PresenterRecord *>(lock.bytes()));
}

// The text of the description in a new unlocked block, followed by a zero:
// kWorkingBlockSize bytes when the text with its zero fits there, else the
// text's size plus one. Null when the description cannot be locked or memory
// is short; *size then is untouched. The text must be describable to a
// caller as a 32-bit signed count, zero included.
VESKA_HGLOBAL ProduceText(VESKA_HGLOBAL presenter, bool &locked, std::int32_t &size) {
    platform::BlockLock description(presenter);
    const PresenterRecord *live = LiveRecord(presenter, description);
    locked = live != nullptr;
    if (!locked) return nullptr;
    const PresenterRecord &record = *live;
    const std::uint64_t length = veska::presenter::MeasureText(record);
    if (length + 1 > platform::kMaxBlockSize) return nullptr;
    const std::uint64_t blockSize = std::max(length + 1, veska::presenter::kWorkingBlockSize);
    VESKA_HGLOBAL block = platform::FilledBlock(blockSize, [&](std::span<std::uint8_t> bytes) {
        if (veska::presenter::WriteText(record, bytes) != static_cast<std::int64_t>(length)) return false;
        // The zero after the text, and zeros to the end of the block: it
        // leaves the library holding nothing but the text.
        std::memset(bytes.data() + length, 0, bytes.size() - static_cast<std::size_t>(length));
        return true;
    });
    if (block != nullptr) size = static_cast<std::int32_t>(length);
    return block;
}

}  // namespace

extern "C" {

VESKA_API VESKA_HGLOBAL VESKA_WINAPI CreatePresenterFile(void) noexcept {
    return platform::FilledBlock(sizeof(PresenterRecord), [](std::span<std::uint8_t> bytes) {
        new (bytes.data()) PresenterRecord{veska::presenter::kLiveRecord, nullptr, nullptr, nullptr};
    });
}

VESKA_API int VESKA_WINAPI AddKeyToPresenterFile(VESKA_HGLOBAL presenter, const char *key, const char *value) noexcept {
    platform::BlockLock lock(presenter);
    PresenterRecord *record = LiveRecord(presenter, lock);
    if (record == nullptr) return 0;
    return veska::presenter::PushPair(record->keys, key, value) ? 1 : 0;
}

VESKA_API MediaEntry *VESKA_WINAPI AddMediaToPresenterFile(VESKA_HGLOBAL presenter, const char *fileName) noexcept {
    platform::BlockLock lock(presenter);
    PresenterRecord *record = LiveRecord(presenter, lock);
    if (record == nullptr) return nullptr;
    return veska::presenter::AppendMedia(*record, fileName);
}

// The handle is not used: the media entry is reached directly.
VESKA_API int VESKA_WINAPI AddKeyToMedia(VESKA_HGLOBAL, MediaEntry *media, const char *key, const char *value) noexcept {
    if (media == nullptr) return 0;
    return veska::presenter::AddMediaPair(*media, key, value) ? 1 : 0;
}

VESKA_API int VESKA_WINAPI ClosePresenterFile(VESKA_HGLOBAL presenter) noexcept {
    {
        platform::BlockLock lock(presenter);
        PresenterRecord *record = LiveRecord(presenter, lock);
        if (record == nullptr) return 0;  // nothing released, the handle stays as it was
        veska::presenter::ReleaseRecord(*record);  // clears the signature too
    }
    platform::FreeBlock(presenter);
    return 1;
}

VESKA_API int VESKA_WINAPI GetPresenterFileAsHGlobal(VESKA_HGLOBAL presenter, VESKA_HGLOBAL *outBlock) noexcept {
    if (outBlock == nullptr) return -1;
    bool locked = false;
    std::int32_t size = 0;
    VESKA_HGLOBAL block = ProduceText(presenter, locked, size);
    if (!locked) return -1;  // *outBlock untouched
    *outBlock = block;
    return block == nullptr ? -1 : size;
}

// The text goes straight into the caller's buffer, with no block in between;
// it is the same text ProduceText makes, from the same description of it.
VESKA_API int VESKA_WINAPI GetPresenterFileAsBuffer(VESKA_HGLOBAL presenter, void *destination, int *outSize) noexcept {
    if (destination == nullptr || outSize == nullptr) return 0;
    platform::BlockLock lock(presenter);
    const PresenterRecord *live = LiveRecord(presenter, lock);
    if (live == nullptr) return 0;
    const PresenterRecord &record = *live;
    const std::uint64_t length = veska::presenter::MeasureText(record);
    if (length + 1 > platform::kMaxBlockSize) return 0;
    const std::span<std::uint8_t> out(static_cast<std::uint8_t *>(destination),
                                      static_cast<std::size_t>(length));
    if (veska::presenter::WriteText(record, out) != static_cast<std::int64_t>(length)) return 0;
    *outSize = static_cast<int>(length);
    return 1;
}

// Measures the text without producing it.
VESKA_API int VESKA_WINAPI GetPresenterFileSize(VESKA_HGLOBAL presenter) noexcept {
    platform::BlockLock lock(presenter);
    const PresenterRecord *record = LiveRecord(presenter, lock);
    if (record == nullptr) return -1;
    const std::uint64_t length = veska::presenter::MeasureText(*record);
    return length + 1 > platform::kMaxBlockSize ? -1 : static_cast<int>(length);
}

}  // extern "C"

namespace {

// The text goes to a new file beside the target, which then replaces it
// (durability/replace.h): any failure, a full disk included, leaves an old
// file as it was and no new one. Only a regular file that may be written is
// replaced; a folder, FIFO or device under the name is refused. Every 0 sets
// errno (and on Windows the last error) to its reason.
int WriteText(VESKA_HGLOBAL presenter, const platform::Path &path) noexcept {
    platform::Refusal why;
    if (path.empty()) {
        why = platform::OwnRefusal(EINVAL);
    } else {
        bool locked = false;
        std::int32_t size = 0;
        VESKA_HGLOBAL block = ProduceText(presenter, locked, size);
        if (block == nullptr) {
            why = platform::OwnRefusal(locked ? ENOMEM : EINVAL);  // the file is not touched
        } else {
            try {
                platform::BlockLock text(block);
                platform::Replacement out;
                // A folder flush that failed after the rename is a failure
                // too: the new file has the name, but 1 would say it is on
                // the device.
                if (!text) {
                    why = platform::OwnRefusal(ENOMEM);
                } else if (out.Begin(path, platform::ReplaceRules{}) != platform::Replacement::Result::Done ||
                           !out.Write(text.bytes(), size) || out.Commit() != platform::Replacement::Result::Done) {
                    why = out.refusal();
                }
            } catch (...) {
                why = platform::OwnRefusal(ENOMEM);  // the name of a new file could not be held: nothing made
            }
            platform::FreeBlock(block);
        }
    }
    if (why.error == 0) return 1;
    platform::Report(why);
    return 0;
}

}  // namespace

extern "C" {

VESKA_API int VESKA_WINAPI WritePresenterFile(VESKA_HGLOBAL presenter, const char *path) noexcept {
    try {
        return WriteText(presenter, platform::PathFromHost(path));
    } catch (...) {
        platform::Report(platform::OwnRefusal(ENOMEM));
        return 0;  // the path could not be held
    }
}

#ifdef _WIN32
VESKA_API int VESKA_WINAPI WritePresenterFileW(VESKA_HGLOBAL presenter, const wchar_t *path) noexcept {
    try {
        return WriteText(presenter, platform::PathFromWide(path));
    } catch (...) {
        platform::Report(platform::OwnRefusal(ENOMEM));
        return 0;
    }
}
#endif

}  // extern "C"
