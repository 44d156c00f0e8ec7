// What the conversion would take from an image, told without converting: the
// location and plan the converters make, and the status's text with where
// it is.
#include <algorithm>
#include <cstring>

#include "jpegvariants/convert.h"
#include "jpegvariants/segments.h"
#include "markers/codes.h"

namespace veska::jpegvariants {
namespace {

template <class Stream, class Plan>
void TakeStream(StreamFacts &f, const Stream &s, const std::optional<Plan> &plan) {
    if (s.soi < 0) return;
    f.frame = s.frame;
    f.where = s.verdict.where;
    f.fault = s.verdict.fault;
    f.streamStart = s.soi;
    f.streamEnd = s.end;
    if (s.cut >= 0 && s.verdict.status == Status::DamagedMetadata) {
        f.leftOutFrom = s.cut;
        f.leftOutTo = s.resume;
    }
    if (plan) f.outputSize = plan->outSize;
}

// Writes into a span, cutting what does not fit and keeping room for the
// closing zero.
class TextOut {
public:
    explicit TextOut(std::span<char> out) : out_(out) {}
    TextOut &operator<<(const char *text) {
        for (; *text != '\0'; ++text) Put(*text);
        return *this;
    }
    TextOut &operator<<(std::uint32_t value) {
        char digits[10];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) Put(digits[--n]);
        return *this;
    }
    TextOut &Hex(std::uint8_t value) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        Put(kHex[value >> 4]);
        Put(kHex[value & 0x0F]);
        return *this;
    }
    std::size_t Finish() {
        if (out_.empty()) return 0;
        out_[used_] = '\0';
        return used_;
    }

private:
    void Put(char c) {
        if (used_ + 1 < out_.size()) out_[used_++] = c;
    }
    std::span<char> out_;
    std::size_t used_ = 0;
};

// The name a JPEG marker code goes by.
void MarkerName(TextOut &t, std::uint8_t code) {
    struct Named {
        std::uint8_t code;
        const char *name;
    };
    static constexpr Named kNames[] = {
        {0xC4, "DHT"}, {0xC8, "JPG"}, {0xCC, "DAC"}, {0xD8, "SOI"}, {0xD9, "EOI"},
        {0xDA, "SOS"}, {0xDB, "DQT"}, {0xDC, "DNL"}, {0xDD, "DRI"}, {0xDE, "DHP"},
        {0xDF, "EXP"}, {0xFE, "COM"}, {0x01, "TEM"},
    };
    for (const Named &n : kNames)
        if (n.code == code) {
            t << n.name;
            return;
        }
    if ((code & 0xF0) == 0xC0) {
        t << "SOF" << static_cast<std::uint32_t>(code & 0x0F);
    } else if (code >= 0xD0 && code <= 0xD7) {
        t << "RST" << static_cast<std::uint32_t>(code & 0x07);
    } else if ((code & 0xF0) == 0xE0) {
        t << "APP" << static_cast<std::uint32_t>(code & 0x0F);
    } else {
        t << "FF ";
        t.Hex(code);
    }
}

}  // namespace


StreamFacts ReadStreamFacts(Image image, bool secondImage) {
    StreamFacts f;
    if (IsVokMagic(image)) {
        f.variant = Variant::Vok;
        const VokStream s = LocateVokStream(image, secondImage, true);
        const std::optional<VokPlan> plan = PlanVokConversion(s, &f.status);
        f.pictures = s.pictures;
        TakeStream(f, s, plan);
    } else if (IsPicHeader(image)) {
        f.variant = Variant::Pic;
        const PicStream s = LocatePicStream(image);
        const std::optional<PicPlan> plan = PlanPicConversion(s, &f.status);
        f.pictures = s.soi >= 0 ? 1 : 0;
        TakeStream(f, s, plan);
    } else if (image.size() >= 3 && image[0] == 0xFF && image[1] == 0xD8 && image[2] == 0xFF) {
        // A standard JPEG stream: no variant, nothing to convert, but the
        // frame facts of the converters' own walk of it, from its SOI.
        const WalkedStream walk = WalkStream(image, 2, StreamView::Plain);
        f.frame = walk.frame;
        f.streamStart = 0;
        f.streamEnd = walk.end;
    }
    return f;
}

namespace {

// What is wrong with a segment, after its name and offset.
void DescribeFault(TextOut &t, const FaultAt &fault) {
    switch (fault.kind) {
        case SegmentFault::None: break;
        case SegmentFault::Size:
            t << " is " << fault.length << " bytes long; its fields need " << fault.needed;
            break;
        case SegmentFault::TableIndex: t << " names a table no decoder has"; break;
        case SegmentFault::EmptyFrame: t << " gives the picture no width, height or components"; break;
        case SegmentFault::SecondFrame: t << " is a second frame header"; break;
        case SegmentFault::Component: t << " names a component the frame header does not have"; break;
        case SegmentFault::NoFrame: t << " comes before any frame header"; break;
        case SegmentFault::NoTables: t << " comes before any quantization table"; break;
        case SegmentFault::UnknownMarker: t << " has a marker code no decoder knows"; break;
    }
}

}  // namespace

std::size_t DescribeFacts(const StreamFacts &f, std::span<char> out) {
    TextOut t(out);
    t << StatusText(static_cast<int>(f.status));
    if (f.status == Status::DamagedMetadata && f.leftOutFrom >= 0) {
        t << ": the bytes from " << static_cast<std::uint32_t>(f.leftOutFrom) << " to "
          << static_cast<std::uint32_t>(f.leftOutTo) << " were left out";
        return t.Finish();
    }
    if (f.where.at < 0) return t.Finish();
    const auto at = static_cast<std::uint32_t>(f.where.at);
    const std::uint8_t c = f.where.code;
    if (c == 0) {
        t << (f.status == Status::DamagedHeaders ? ": bytes that are no marker stand at byte " : ": the file ends at byte ")
          << at;
        return t.Finish();
    }
    // RSTn, SOI, EOI and TEM stand alone, and so does a code that no marker
    // has in scan data; every other marker opens a segment.
    const bool alone = markers::StandsAlone(c) || f.status == Status::DamagedScan;
    t << ": the ";
    MarkerName(t, c);
    t << (alone ? " marker at byte " : " segment at byte ") << at;
    DescribeFault(t, f.fault);
    return t.Finish();
}

}  // namespace veska::jpegvariants
