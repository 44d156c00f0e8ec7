#include "taggedsegment/segment.h"

#include <algorithm>
#include <cstring>

#include "frame/scan.h"

namespace veska::taggedsegment {

using frame::FindTaggedSegment;
using frame::SEGMENT_TAG;

namespace {

constexpr std::array<std::uint8_t, 4> kTagBytes = {
    static_cast<std::uint8_t>(SEGMENT_TAG), static_cast<std::uint8_t>(SEGMENT_TAG >> 8),
    static_cast<std::uint8_t>(SEGMENT_TAG >> 16), static_cast<std::uint8_t>(SEGMENT_TAG >> 24)};

bool HasTag(const std::uint8_t *segment) { return std::memcmp(segment + 4, kTagBytes.data(), 4) == 0; }

// Images are at most a block's size (lengths are 32-bit at the interface).
std::span<const std::uint8_t> Clamped(std::span<const std::uint8_t> image) {
    return image.first(std::min<std::size_t>(image.size(), veska::kMaxBlockSize));
}

}  // namespace

bool IsWholeSegmentAt(std::span<const std::uint8_t> image, std::int64_t offset) {
    const std::uint64_t size = image.size();
    if (offset < 0 || static_cast<std::uint64_t>(offset) + kHeadSize > size) return false;
    const std::uint8_t *segment = image.data() + offset;
    const std::int32_t length = LengthField(segment);
    return HasTag(segment) && length >= kMinLengthField &&
           static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length) + 2 <= size;
}

std::optional<Found> FindWholeSegment(std::span<const std::uint8_t> image, std::uint32_t code) {
    image = Clamped(image);
    const std::uint64_t size = image.size();
    std::uint64_t from = 0;
    while (from + kHeadSize <= size) {
        const std::int32_t hit = FindTaggedSegment(image.subspan(from), code);
        if (hit < 0) return std::nullopt;
        const std::uint64_t offset = from + static_cast<std::uint64_t>(hit);
        const std::int32_t length = LengthField(image.data() + offset);
        if (length >= kMinLengthField && offset + static_cast<std::uint64_t>(length) + 2 <= size) {
            return Found{static_cast<std::int32_t>(offset),
                         offset + static_cast<std::uint64_t>(length) + 2 + kAtEndSlack >= size,
                         static_cast<std::int16_t>(length - kMinLengthField)};
        }
        from = offset + 1;
    }
    return std::nullopt;
}

bool IsSegmentHead(const std::uint8_t *segment) {
    return HasTag(segment) && LengthField(segment) >= kMinLengthField;
}

std::optional<std::uint32_t> FindTornSegment(std::span<const std::uint8_t> image, std::uint32_t code) {
    image = Clamped(image);
    const std::uint64_t size = image.size();
    if (size < kHeadSize) return std::nullopt;
    const std::uint8_t lo = static_cast<std::uint8_t>(code), hi = static_cast<std::uint8_t>(code >> 8);
    for (std::uint64_t at = size > kTornReach ? size - kTornReach : 0; at + kHeadSize <= size; ++at) {
        const std::uint8_t *head = image.data() + at;
        if (head[0] != lo || head[1] != hi || !IsSegmentHead(head)) continue;
        if (at + static_cast<std::uint64_t>(LengthField(head)) + 2 > size) return static_cast<std::uint32_t>(at);
    }
    return std::nullopt;
}

std::uint64_t RemoveTornSegments(std::span<std::uint8_t> image, std::uint32_t code) {
    image = image.first(std::min<std::size_t>(image.size(), veska::kMaxBlockSize));
    std::uint64_t size = image.size();
    for (;;) {
        const std::span<std::uint8_t> now = image.first(static_cast<std::size_t>(size));
        const auto torn = FindTornSegment(now, code);
        if (!torn) return size;
        std::uint64_t next = *torn + 1;
        while (next < size && !IsWholeSegmentAt(now, static_cast<std::int64_t>(next))) ++next;
        std::memmove(image.data() + *torn, image.data() + next, static_cast<std::size_t>(size - next));
        size -= next - *torn;
    }
}

std::int16_t CopySegmentData(const std::uint8_t *segment, std::uint8_t *destination) {
    // In int: L - 6 of a length field near -32768 does not fit 16 bits.
    const std::int32_t dataLength = LengthField(segment) - kMinLengthField;
    if (dataLength <= 0) return 0;
    std::memcpy(destination, segment + kHeadSize, static_cast<std::size_t>(dataLength));
    return static_cast<std::int16_t>(dataLength);
}

std::array<std::uint8_t, kHeadSize> SegmentHead(std::uint32_t code, std::int32_t dataLength) {
    const std::uint32_t length = static_cast<std::uint32_t>(dataLength + kMinLengthField);
    return {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
            static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            kTagBytes[0], kTagBytes[1], kTagBytes[2], kTagBytes[3]};
}

namespace {

// The shortened image during KeptPieces: the runs already passed (`kept`,
// final unless a later cut steps back into their last bytes) followed by the
// runs still to search (`ahead`, stored last-first so that its back is the
// next run).
class Shortened {
public:
    Shortened(std::span<const std::uint8_t> image, std::uint32_t offset, std::uint32_t cut)
        : image_(image), size_(image.size() - cut) {
        const std::uint32_t resume = offset + cut;
        if (resume < image.size()) ahead_.push_back({resume, static_cast<std::uint32_t>(image.size())});
        if (offset > 0) ahead_.push_back({0, offset});
    }

    // Removes every whole tagged segment of the code, searching from the
    // start of the shortened image.
    void RemoveAll(std::uint16_t code) {
        std::uint32_t from = 0;  // where the search goes on in ahead_.back()
        while (!ahead_.empty()) {
            const Piece run = ahead_.back();
            const std::uint32_t n = run.end - run.begin;
            std::array<std::uint8_t, kHeadSize> head{};
            std::int64_t hit = -1;
            if (static_cast<std::uint64_t>(from) + kHeadSize <= n) {
                const std::int32_t r = FindTaggedSegment(image_.subspan(run.begin + from, n - from), code);
                if (r >= 0) {
                    hit = from + static_cast<std::uint32_t>(r);
                    std::memcpy(head.data(), image_.data() + run.begin + hit, kHeadSize);
                }
            }
            // Offsets whose eight bytes run on into the following runs.
            for (std::uint32_t i = std::max<std::uint32_t>(from, n > 7 ? n - 7 : 0); hit < 0 && i < n; ++i) {
                if (Gather(i, head) && (head[0] | (head[1] << 8)) == code && HasTag(head.data())) hit = i;
            }
            if (hit < 0) {
                Keep(run);
                ahead_.pop_back();
                from = 0;
                continue;
            }
            const std::int32_t length = LengthField(head.data());
            const std::uint64_t at = keptSize_ + static_cast<std::uint64_t>(hit);
            if (length < kMinLengthField || at + static_cast<std::uint64_t>(length) + 2 > size_) {
                from = static_cast<std::uint32_t>(hit) + 1;  // not a whole segment: it stays
                continue;
            }
            Cut(static_cast<std::uint32_t>(hit), static_cast<std::uint32_t>(length) + 2);
            from = 0;
        }
    }

    std::vector<Piece> Take() { return std::move(kept_); }

private:
    // Copies the 8 bytes at offset i of ahead_.back() onwards, across runs;
    // false when the shortened image ends first.
    bool Gather(std::uint32_t i, std::array<std::uint8_t, kHeadSize> &out) const {
        std::size_t got = 0;
        for (std::size_t k = ahead_.size(); k-- > 0 && got < out.size();) {
            const Piece &run = ahead_[k];
            for (std::uint32_t p = run.begin + i; p < run.end && got < out.size(); ++p) out[got++] = image_[p];
            i = 0;
        }
        return got == out.size();
    }

    void Keep(Piece run) {
        if (run.begin == run.end) return;
        if (!kept_.empty() && kept_.back().end == run.begin) {
            kept_.back().end = run.end;
        } else {
            kept_.push_back(run);
        }
        keptSize_ += run.end - run.begin;
    }

    // Cuts `count` bytes at offset `at` of ahead_.back(), then steps back over
    // up to 7 kept bytes: the offsets just before the cut are followed by
    // other bytes now and must be searched again.
    void Cut(std::uint32_t at, std::uint32_t count) {
        Piece run = ahead_.back();
        ahead_.pop_back();
        Keep({run.begin, run.begin + at});
        run.begin += at;
        size_ -= count;
        for (;;) {
            const std::uint32_t take = std::min(count, run.end - run.begin);
            run.begin += take;
            count -= take;
            if (count == 0 || ahead_.empty()) break;  // the length was checked against size_
            run = ahead_.back();
            ahead_.pop_back();
        }
        if (run.begin < run.end) ahead_.push_back(run);
        for (std::uint32_t back = 7; back > 0 && !kept_.empty();) {
            Piece &last = kept_.back();
            const std::uint32_t take = std::min(back, last.end - last.begin);
            ahead_.push_back({last.end - take, last.end});
            last.end -= take;
            keptSize_ -= take;
            back -= take;
            if (last.begin == last.end) kept_.pop_back();
        }
    }

    std::span<const std::uint8_t> image_;
    std::uint64_t size_;  // of the shortened image
    std::vector<Piece> kept_;
    std::uint64_t keptSize_ = 0;
    std::vector<Piece> ahead_;
};

}  // namespace

std::vector<Piece> KeptPieces(std::span<const std::uint8_t> image, std::uint32_t offset,
                              std::uint32_t code) {
    image = Clamped(image);
    const std::uint32_t cut = static_cast<std::uint32_t>(LengthField(image.data() + offset)) + 2;
    Shortened shortened(image, offset, cut);
    shortened.RemoveAll(static_cast<std::uint16_t>(code));
    return shortened.Take();
}

}  // namespace veska::taggedsegment
