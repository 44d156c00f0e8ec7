// Following a JPEG stream from marker to marker: segments are stepped over by
// their lengths and entropy-coded data up to the marker that ends it, so that
// bytes inside a payload (an EXIF thumbnail with its own SOI and EOI, an ICC
// profile) are never taken for the stream's markers.
#include <cstring>

#include "jpegvariants/convert.h"

namespace veska::jpegvariants {
namespace {

// Offsets are 32-bit at the interface; bytes beyond that are not walked.
constexpr std::size_t kMaxImage = 0x7FFFFFFF;

Image Clamped(Image image) {
    return image.size() > kMaxImage ? image.first(kMaxImage) : image;
}

// The bytes as they stand.
class PlainReader {
public:
    explicit PlainReader(Image image) : p_(image.data()), size_(image.size()) {}
    std::size_t size() const { return size_; }
    std::uint8_t At(std::size_t j) { return p_[j]; }
    bool IsFF(std::size_t j) const { return p_[j] == 0xFF; }
    // The first 0xFF at or after j, or size().
    std::size_t NextFF(std::size_t j) const { return FindFF(p_, j, size_); }

    static std::size_t FindFF(const std::uint8_t *p, std::size_t j, std::size_t size) {
        if (j >= size) return size;
        const void *hit = std::memchr(p + j, 0xFF, size - j);
        return hit == nullptr ? size : static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - p);
    }

private:
    const std::uint8_t *p_;
    std::size_t size_;
};

// The unshifted view of a marker-shifted file, read without writing it. The
// shift never makes or removes a 0xFF, so 0xFF bytes are found in the file
// itself; any other byte is unshifted when it is the partner of a prefix.
// Whether it is follows from the run of 0xFF in front of it, counted back no
// further than the last offset read (whose pairing is kept), so that a walk
// moving forward reads each byte of a run once however long the run. The
// walk reads forward only: At never goes back, and IsFF needs no pairing.
class UnshiftedReader {
public:
    explicit UnshiftedReader(Image image) : p_(image.data()), size_(image.size()) {}
    std::size_t size() const { return size_; }
    std::uint8_t At(std::size_t j) {
        const std::uint8_t b = p_[j];
        return IsPartner(j) ? UnshiftedByte(b) : b;
    }
    bool IsFF(std::size_t j) const { return p_[j] == 0xFF; }
    std::size_t NextFF(std::size_t j) const { return PlainReader::FindFF(p_, j, size_); }

private:
    // The byte at j follows a prefix: a 0xFF that is not itself a partner.
    bool IsPartner(std::size_t j) {
        if (j < known_) {
            known_ = 0;
            knownPartner_ = false;  // the file's first byte follows nothing
        }
        std::size_t t = j;
        while (t > known_ && p_[t - 1] == 0xFF) --t;
        // The j - t bytes in front of j are 0xFF, each the partner of the one
        // before it or not, in turn. The run starts either behind a byte that
        // is no 0xFF (so its first byte is no partner, and its second one is)
        // or at the offset whose pairing is known.
        const bool odd = ((j - t) & 1) != 0;
        const bool partner = t > known_ ? odd : knownPartner_ != odd;
        known_ = j;
        knownPartner_ = partner;
        return partner;
    }

    const std::uint8_t *p_;
    std::size_t size_;
    std::size_t known_ = 0;
    bool knownPartner_ = false;
};

constexpr bool IsRestart(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

template <class Reader>
std::optional<WalkedStream> Walk(Reader &r, std::int64_t from) {
    const std::size_t size = r.size();
    if (from < 0 || static_cast<std::uint64_t>(from) >= size) return std::nullopt;
    std::size_t pos = static_cast<std::size_t>(from);
    WalkedStream w;
    for (;;) {
        // A marker stands here: 0xFF, any number of fill 0xFF, its code.
        if (pos >= size || !r.IsFF(pos)) return std::nullopt;
        std::size_t at = pos + 1;  // the code byte
        while (at < size && r.IsFF(at)) ++at;
        if (at >= size) return std::nullopt;
        const std::uint8_t code = r.At(at);
        const auto marker = static_cast<std::int32_t>(at - 1);  // the 0xFF in front of the code
        if (code == 0xD9) {
            w.end = static_cast<std::int32_t>(at + 1);
            return w;
        }
        if (code == 0x01 || IsRestart(code)) {
            pos = at + 1;  // markers without a segment
            continue;
        }
        // A second SOI, or a stuffed zero, cannot stand where a marker must.
        if (code == 0xD8 || code == 0x00) return std::nullopt;
        if (size - at < 3) return std::nullopt;
        const std::size_t high = r.At(at + 1);
        const std::size_t length = (high << 8) | r.At(at + 2);
        if (length < 2 || length > size - (at + 1)) return std::nullopt;
        if (code == 0xC4 && w.dht < 0) w.dht = marker;
        if (code == 0xDA && w.sos < 0) w.sos = marker;
        pos = at + 1 + length;
        if (code != 0xDA) continue;

        // Entropy-coded data after a scan header: it ends at a 0xFF that is
        // followed by neither a stuffed zero, nor a restart marker, nor
        // another 0xFF (of FF FF the first is fill, and the second is looked
        // at in turn). It is the walk's only long part: memchr to each 0xFF.
        for (;;) {
            const std::size_t ff = r.NextFF(pos);
            if (ff + 1 >= size) return std::nullopt;
            const std::uint8_t next = r.At(ff + 1);
            if (next == 0x00 || IsRestart(next)) {
                pos = ff + 2;
            } else if (next == 0xFF) {
                pos = ff + 1;
            } else {
                pos = ff;
                break;
            }
        }
    }
}

}  // namespace

std::optional<WalkedStream> WalkStream(Image image, std::int64_t from, StreamView view) {
    image = Clamped(image);
    if (view == StreamView::Unshifted) {
        UnshiftedReader r(image);
        return Walk(r, from);
    }
    PlainReader r(image);
    return Walk(r, from);
}

}  // namespace veska::jpegvariants
