// The model behind a presenter handle. The handle is a movable block holding
// one PresenterRecord; the entries and their string copies live on the
// module's own heap and belong to the description until it is closed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veska::presenter {

// One key/value pair, fields in the model's order: next, key, value. The
// lengths of the copies follow, the description's own, so that the text form
// is measured and written without going over each string again.
struct KeyEntry {
    KeyEntry *next;
    char *key;    // own copy; null when none was given or it could not be made
    char *value;  // likewise
    std::size_t keyLength;    // 0 for a null copy
    std::size_t valueLength;
};

}  // namespace veska::presenter

// A media entry, the type the interface hands to the host (declared there at
// global scope). Field order: fileName, keys, next.
struct VESKA_MEDIA_ENTRY {
    char *fileName;                   // own copy, or null
    veska::presenter::KeyEntry *keys; // newest first
    VESKA_MEDIA_ENTRY *next;          // in the order the entries were added
    // The description's own: the length of the file name copy (0 for a null
    // one), and the bytes of this entry's block in the text form, kept up to
    // date by every add so that measuring the text visits only media entries.
    std::size_t fileNameLength;
    std::uint64_t textLength;
};
// Its name inside the library (and in hosts of releases before 1.2).
using MediaEntry = VESKA_MEDIA_ENTRY;

namespace veska::presenter {

// The contents of the handle's block. The host sees only the handle; `tail`
// is the description's own: the last media entry, so that appending one costs
// the same however many there are.
struct PresenterRecord {
    // kLiveRecord while the description is open; cleared by its close, so
    // that a closed description, or any other block a host passes, is known
    // for what it is before a pointer in it is followed.
    std::uint32_t signature;
    KeyEntry *keys;     // presenter-level pairs, newest first; never written
    MediaEntry *media;  // first media entry
    MediaEntry *tail;   // last media entry (null exactly when media is null)
};

inline constexpr std::uint32_t kLiveRecord = 0x4B505356;  // "VSPK"

// A heap copy of a zero-terminated string, with its length in *length; null
// (and length 0) for a null string or when the copy cannot be allocated.
char *CopyString(const char *text, std::size_t &length);

// A new pair with copies of key and value, put in front of *list. False, with
// the list unchanged, when the entry itself cannot be allocated; a string
// copy that cannot be made leaves its field null and the pair is still added.
bool PushPair(KeyEntry *&list, const char *key, const char *value);

// A new media entry with a copy of fileName and no pairs, linked behind the
// last entry of the record; null, with the record unchanged, when the entry
// cannot be allocated.
MediaEntry *AppendMedia(PresenterRecord &record, const char *fileName);

// PushPair on a media entry's pairs, keeping its text length.
bool AddMediaPair(MediaEntry &media, const char *key, const char *value);

// Releases every entry and string copy of the record and empties it.
void ReleaseRecord(PresenterRecord &record);

}  // namespace veska::presenter
