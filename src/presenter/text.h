// The text form of a presenter description: the fixed presenter block, then
// one media block per entry in list order, each with its FILE line and its
// pairs newest first. Strings are written byte for byte, a null string as an
// empty one; CR LF line ends. The form is described once, in EmitText, and
// both measuring and writing run through it, so they cannot disagree.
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
    void Append(const char *text) { Append(text == nullptr ? std::string_view{} : std::string_view{text}); }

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
    void Append(const char *text) { size_ += text == nullptr ? 0 : std::strlen(text); }
    std::uint64_t size() const { return size_; }

private:
    std::uint64_t size_ = 0;
};

template <class Sink>
void EmitText(const PresenterRecord &record, Sink &sink) {
    using namespace std::string_view_literals;
    // Presenter-level pairs stay in the description but are never written:
    // the presenter block is always empty.
    sink.Append("PRESENTER\r\n{\r\n}\r\n\r\n"sv);
    for (const MediaEntry *media = record.media; media != nullptr; media = media->next) {
        sink.Append("MEDIA\r\n{\r\nFILE="sv);
        sink.Append(media->fileName);
        sink.Append("\r\n"sv);
        for (const KeyEntry *pair = media->keys; pair != nullptr; pair = pair->next) {
            sink.Append(pair->key);
            sink.Append("="sv);
            sink.Append(pair->value);
            sink.Append("\r\n"sv);
        }
        sink.Append("}\r\n"sv);
    }
}

// The size of the text form in bytes (without a terminating zero).
std::uint64_t MeasureText(const PresenterRecord &record);

// Writes the text form, without a terminating zero, at the start of out.
// Returns the bytes written, or -1 when out is too small for the whole text
// (then what was written is unspecified).
std::int64_t WriteText(const PresenterRecord &record, std::span<std::uint8_t> out);

}  // namespace veska::presenter
