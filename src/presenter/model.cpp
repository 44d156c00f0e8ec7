#include "presenter/model.h"

#include <cstring>

#include "platform/platform.h"

namespace veska::presenter {

char *CopyString(const char *text) {
    if (text == nullptr) return nullptr;
    const std::uint64_t length = std::strlen(text);
    auto *copy = static_cast<char *>(platform::AllocHeap(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, static_cast<std::size_t>(length) + 1);
    return copy;
}

bool PushPair(KeyEntry *&list, const char *key, const char *value) {
    auto *entry = static_cast<KeyEntry *>(platform::AllocHeap(sizeof(KeyEntry)));
    if (entry == nullptr) return false;
    entry->key = CopyString(key);
    entry->value = CopyString(value);
    entry->next = list;
    list = entry;
    return true;
}

MediaEntry *AppendMedia(PresenterRecord &record, const char *fileName) {
    auto *entry = static_cast<MediaEntry *>(platform::AllocHeap(sizeof(MediaEntry)));
    if (entry == nullptr) return nullptr;
    entry->fileName = CopyString(fileName);
    entry->keys = nullptr;
    entry->next = nullptr;
    if (record.tail == nullptr)
        record.media = entry;
    else
        record.tail->next = entry;
    record.tail = entry;
    return entry;
}

namespace {

void ReleasePairs(KeyEntry *pair) {
    while (pair != nullptr) {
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
    record = PresenterRecord{};
}

}  // namespace veska::presenter
