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
    f.streamStart = s.soi;
    f.streamEnd = s.end;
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
    }
    return f;
}

std::size_t DescribeFacts(const StreamFacts &f, std::span<char> out) {
    TextOut t(out);
    t << StatusText(static_cast<int>(f.status));
    if (f.where.at >= 0) {
        const auto at = static_cast<std::uint32_t>(f.where.at);
        if (f.where.code == 0) {
            t << ": the file ends at byte " << at;
        } else {
            const std::uint8_t c = f.where.code;
            const bool alone = markers::StandsAlone(c);
            t << ": the ";
            MarkerName(t, c);
            t << (alone ? " marker at byte " : " segment at byte ") << at;
        }
    }
    return t.Finish();
}

}  // namespace veska::jpegvariants
