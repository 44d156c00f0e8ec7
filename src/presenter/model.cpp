#include "presenter/model.h"

#include <cstring>

#include "memory/blocks.h"
#include "presenter/text.h"

namespace veska::presenter {

char *CopyString(const char *text, std::size_t &length) {
    length = 0;
    if (text == nullptr) return nullptr;
    const std::size_t size = std::strlen(text);
    auto *copy = static_cast<char *>(platform::AllocHeap(std::uint64_t{size} + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, size + 1);
    length = size;
    return copy;
}

bool PushPair(KeyEntry *&list, const char *key, const char *value) {
    auto *entry = static_cast<KeyEntry *>(platform::AllocHeap(sizeof(KeyEntry)));
    if (entry == nullptr) return false;
    entry->key = CopyString(key, entry->keyLength);
    entry->value = CopyString(value, entry->valueLength);
    // Linked only once its fields are set, so the list never holds a half-filled pair.
    entry->next = list;
    list = entry;
    return true;
}

MediaEntry *AppendMedia(PresenterRecord &record, const char *fileName) {
    auto *entry = static_cast<MediaEntry *>(platform::AllocHeap(sizeof(MediaEntry)));
    if (entry == nullptr) return nullptr;
    entry->fileName = CopyString(fileName, entry->fileNameLength);
    entry->keys = nullptr;
    entry->next = nullptr;
    // A name of five bytes, such as a.jpg, starts the entry at 20 + 5 = 25.
    entry->textLength = MediaBlockLength(entry->fileNameLength);
    if (record.tail == nullptr)
        record.media = entry;
    else
        record.tail->next = entry;
    record.tail = entry;
    return entry;
}

bool AddMediaPair(MediaEntry &media, const char *key, const char *value) {
    if (!PushPair(media.keys, key, value)) return false;
    // The new pair is now at the head. Its stored lengths are used, not the arguments, so a failed
    // copy counts as the empty string EmitText writes. Key "A" with value "10" adds 6.
    media.textLength += PairLineLength(media.keys->keyLength, media.keys->valueLength);
    return true;
}

namespace {

void ReleasePairs(KeyEntry *pair) {
    while (pair != nullptr) {
        // Read before the entry holding it is freed.
        KeyEntry *next = pair->next;
        platform::FreeHeap(pair->key);
        platform::FreeHeap(pair->value);
        platform::FreeHeap(pair);
        pair = next;
    }
}

}  // namespace

void ReleaseRecord(PresenterRecord &record) {
    ReleasePairs(record.keys);
    for (MediaEntry *media = record.media; media != nullptr;) {
        MediaEntry *next = media->next;
        ReleasePairs(media->keys);
        platform::FreeHeap(media->fileName);
        platform::FreeHeap(media);
        media = next;
    }
    record = PresenterRecord{};  // the signature too
}

}  // namespace veska::presenter
