// The text form of a presenter description: the fixed presenter block, then
// one media block per entry in list order, each with its FILE line and its
// pairs newest first. Strings are written byte for byte, a null string as an
// empty one; CR LF line ends. The form is described once, in EmitText, which
// writing runs through. Measuring adds up the lengths the media entries keep
// (MediaBlockLength, PairLineLength, from the same pieces); should the two
// ever disagree, writing into a span that is too small fails instead of
// overrunning it.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "presenter/model.h"

namespace veska::presenter {

// The block every description's text is produced into when the text and its
// terminating zero fit; a longer text gets a block of its size plus one.
inline constexpr std::uint64_t kWorkingBlockSize = 8000;

// Appends pieces at the end of a caller's span, each whole, with no limit on
// the length of a piece. A piece that does not fit is not written and marks
// the appender as overflowed.
class TextAppender {
public:
    explicit TextAppender(std::span<std::uint8_t> out) : out_(out) {}

    void Append(std::string_view piece) {
        if (piece.empty()) return;  // a null string's view has no data to copy
        if (piece.size() > out_.size() - used_) {
            overflowed_ = true;
            return;
        }
        std::memcpy(out_.data() + used_, piece.data(), piece.size());
        used_ += piece.size();
    }

    std::size_t size() const { return used_; }
    bool overflowed() const { return overflowed_; }

private:
    std::span<std::uint8_t> out_;
    std::size_t used_ = 0;
    bool overflowed_ = false;
};

// Counts the bytes the pieces would take, in 64 bits.
class TextMeasure {
public:
    void Append(std::string_view piece) { size_ += piece.size(); }
    std::uint64_t size() const { return size_; }

private:
    std::uint64_t size_ = 0;
};

// A string of the description as a piece of text; a null one is empty.
inline std::string_view Piece(const char *text, std::size_t length) {
    return text == nullptr ? std::string_view{} : std::string_view{text, length};
}

// The fixed pieces of the form.
inline constexpr std::string_view kPresenterBlock = "PRESENTER\r\n{\r\n}\r\n\r\n";
inline constexpr std::string_view kMediaOpen = "MEDIA\r\n{\r\nFILE=";
inline constexpr std::string_view kLineEnd = "\r\n";
inline constexpr std::string_view kEquals = "=";
inline constexpr std::string_view kMediaClose = "}\r\n";
static_assert(kPresenterBlock.size() == 19);

// The bytes of a media block without pairs, and of one pair's line.
constexpr std::uint64_t MediaBlockLength(std::uint64_t fileNameLength) {
    return kMediaOpen.size() + fileNameLength + kLineEnd.size() + kMediaClose.size();
}
constexpr std::uint64_t PairLineLength(std::uint64_t keyLength, std::uint64_t valueLength) {
    return keyLength + kEquals.size() + valueLength + kLineEnd.size();
}
static_assert(MediaBlockLength(0) == 20 && PairLineLength(0, 0) == 3);

template <class Sink>
void EmitText(const PresenterRecord &record, Sink &sink) {
    // Presenter-level pairs stay in the description but are never written:
    // the presenter block is always empty.
    sink.Append(kPresenterBlock);
    for (const MediaEntry *media = record.media; media != nullptr; media = media->next) {
        sink.Append(kMediaOpen);
        sink.Append(Piece(media->fileName, media->fileNameLength));
        sink.Append(kLineEnd);
        for (const KeyEntry *pair = media->keys; pair != nullptr; pair = pair->next) {
            sink.Append(Piece(pair->key, pair->keyLength));
            sink.Append(kEquals);
            sink.Append(Piece(pair->value, pair->valueLength));
            sink.Append(kLineEnd);
        }
        sink.Append(kMediaClose);
    }
}

// The size of the text form in bytes (without a terminating zero), from the
// text lengths the media entries keep: one visit per media entry.
std::uint64_t MeasureText(const PresenterRecord &record);

// The same size counted piece by piece over the whole form, for checking the
// kept lengths against EmitText.
std::uint64_t CountText(const PresenterRecord &record);

// Writes the text form, without a terminating zero, at the start of out.
// Returns the bytes written, or -1 when out is too small for the whole text
// (then what was written is unspecified).
std::int64_t WriteText(const PresenterRecord &record, std::span<std::uint8_t> out);

}  // namespace veska::presenter
