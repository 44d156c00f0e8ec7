// Export shells of the presenter descriptions: they lock the handle, call the
// model and the text form, hand blocks and files over, and turn every failure
// into the interface's 0, null or -1. Nothing here throws: all allocation
// goes through the platform layer, which reports exhaustion by null.
#include <algorithm>
#include <cstring>
#include <new>

#include "veska32.h"
#include "platform/platform.h"
#include "presenter/model.h"
#include "presenter/text.h"

namespace {

namespace platform = veska::platform;
using veska::presenter::PresenterRecord;

PresenterRecord &RecordOf(const platform::BlockLock &lock) {
    return *std::launder(reinterpret_cast<PresenterRecord *>(lock.bytes()));
}

// The text of the description in a new unlocked block, followed by a zero:
// kWorkingBlockSize bytes when the text with its zero fits there, else the
// text's size plus one. Null when the description cannot be locked or memory
// is short; *size then is untouched. The text must be describable to a
// caller as a 32-bit signed count, zero included.
HGLOBAL ProduceText(HGLOBAL presenter, bool &locked, std::int32_t &size) {
    platform::BlockLock description(presenter);
    locked = static_cast<bool>(description);
    if (!locked) return nullptr;
    const PresenterRecord &record = RecordOf(description);
    const std::uint64_t length = veska::presenter::MeasureText(record);
    if (length + 1 > platform::kMaxBlockSize) return nullptr;
    const std::uint64_t blockSize = std::max(length + 1, veska::presenter::kWorkingBlockSize);
    HGLOBAL block = platform::FilledBlock(blockSize, [&](std::span<std::uint8_t> bytes) {
        const std::span<std::uint8_t> out = bytes.first(static_cast<std::size_t>(length) + 1);
        if (veska::presenter::WriteText(record, out) != static_cast<std::int64_t>(length))
            return false;
        out[static_cast<std::size_t>(length)] = 0;
        return true;
    });
    if (block != nullptr) size = static_cast<std::int32_t>(length);
    return block;
}

}  // namespace

extern "C" {

VESKA_API HGLOBAL WINAPI CreatePresenterFile(void) {
    return platform::FilledBlock(sizeof(PresenterRecord), [](std::span<std::uint8_t> bytes) {
        new (bytes.data()) PresenterRecord{};
    });
}

VESKA_API int WINAPI AddKeyToPresenterFile(HGLOBAL presenter, const char *key, const char *value) {
    platform::BlockLock lock(presenter);
    if (!lock) return 0;
    return veska::presenter::PushPair(RecordOf(lock).keys, key, value) ? 1 : 0;
}

VESKA_API MediaEntry *WINAPI AddMediaToPresenterFile(HGLOBAL presenter, const char *fileName) {
    platform::BlockLock lock(presenter);
    if (!lock) return nullptr;
    return veska::presenter::AppendMedia(RecordOf(lock), fileName);
}

// The handle is not used: the media entry is reached directly.
VESKA_API int WINAPI AddKeyToMedia(HGLOBAL, MediaEntry *media, const char *key, const char *value) {
    if (media == nullptr) return 0;
    return veska::presenter::AddMediaPair(*media, key, value) ? 1 : 0;
}

VESKA_API int WINAPI ClosePresenterFile(HGLOBAL presenter) {
    {
        platform::BlockLock lock(presenter);
        if (!lock) return 0;  // nothing released, the handle stays valid
        veska::presenter::ReleaseRecord(RecordOf(lock));
    }
    platform::FreeBlock(presenter);
    return 1;
}

VESKA_API int WINAPI GetPresenterFileAsHGlobal(HGLOBAL presenter, HGLOBAL *outBlock) {
    if (outBlock == nullptr) return -1;
    bool locked = false;
    std::int32_t size = 0;
    HGLOBAL block = ProduceText(presenter, locked, size);
    if (!locked) return -1;  // *outBlock untouched
    *outBlock = block;
    return block == nullptr ? -1 : size;
}

// The text goes straight into the caller's buffer, with no block in between;
// it is the same text ProduceText makes, from the same description of it.
VESKA_API int WINAPI GetPresenterFileAsBuffer(HGLOBAL presenter, void *destination, int *outSize) {
    if (destination == nullptr || outSize == nullptr) return 0;
    platform::BlockLock lock(presenter);
    if (!lock) return 0;
    const PresenterRecord &record = RecordOf(lock);
    const std::uint64_t length = veska::presenter::MeasureText(record);
    if (length + 1 > platform::kMaxBlockSize) return 0;
    const std::span<std::uint8_t> out(static_cast<std::uint8_t *>(destination),
                                      static_cast<std::size_t>(length));
    if (veska::presenter::WriteText(record, out) != static_cast<std::int64_t>(length)) return 0;
    *outSize = static_cast<int>(length);
    return 1;
}

// Measures the text without producing it.
VESKA_API int WINAPI GetPresenterFileSize(HGLOBAL presenter) {
    platform::BlockLock lock(presenter);
    if (!lock) return -1;
    const std::uint64_t length = veska::presenter::MeasureText(RecordOf(lock));
    return length + 1 > platform::kMaxBlockSize ? -1 : static_cast<int>(length);
}

VESKA_API int WINAPI WritePresenterFile(HGLOBAL presenter, const char *path) {
    if (path == nullptr) return 0;
    bool locked = false;
    std::int32_t size = 0;
    HGLOBAL block = ProduceText(presenter, locked, size);
    if (block == nullptr) return 0;  // the file is not touched
    int result = 0;
    {
        platform::BlockLock text(block);
        if (text) {
            // Creating empties a file that exists, so a longer old one is
            // replaced completely.
            platform::File file = platform::Create(path);
            if (file != platform::kBadFile) {
                const bool whole = platform::Write(file, text.bytes(), size) == size;
                const bool closed = platform::Close(file);
                result = whole && closed ? 1 : 0;
            }
        }
    }
    platform::FreeBlock(block);
    return result;
}

}  // extern "C"
