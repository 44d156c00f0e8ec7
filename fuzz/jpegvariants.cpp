// Arbitrary bytes to the seven JPEG variant exports, with their invariants:
// the caller's buffer is unchanged, a returned block holds exactly the size
// reported, the dispatch gives what the first accepting converter gives,
// CheckKnownJpegImage says what the dispatch gives (a block exactly when it
// is 0 or more, one ending with its EOI when it is 0), ReadKnownJpegHeader
// says the same and where, and every result
// equals the plain model of tests/support (which unshifts a copy, then
// follows the stream's markers over it byte by byte), and so does the walk
// on its own. The first input byte picks
// the second-image flag and whether the input is made to look like a variant
// file, so that the fuzzer reaches the converters' depths quickly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "../tests/support/jpegvariants_support.h"
#include "levels.h"
#include "veska32.h"
#include "jpegvariants/convert.h"

namespace {

namespace ref = veska::test::jpegref;
using Bytes = std::vector<std::uint8_t>;

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Result {
    VESKA_HGLOBAL block = nullptr;
    int size = -1;
    int flags = -1;
    Bytes bytes;
};

// Reads the block out, checks its size against the report, frees it.
void Take(Result &r) {
    if (r.block == nullptr) {
        Check(r.size == 0 && r.flags == 0);
        return;
    }
    const std::size_t n = GlobalSize(r.block);
    Check(r.size > 0 && static_cast<std::size_t>(r.size) == n);
    const void *p = GlobalLock(r.block);
    Check(p != nullptr);
    r.bytes.assign(static_cast<const std::uint8_t *>(p), static_cast<const std::uint8_t *>(p) + n);
    GlobalUnlock(r.block);
    Check(GlobalFree(r.block) == nullptr);
}

bool Same(const Result &a, const Result &b) {
    return (a.block == nullptr) == (b.block == nullptr) && a.size == b.size &&
           a.flags == b.flags && a.bytes == b.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    veska::fuzz::CapLevelFromInput(data, size);
    const std::uint8_t mode = data[0];
    Bytes input(data + 1, data + size);
    if ((mode & 6) == 2 && input.size() >= 6) std::memcpy(input.data(), "VOK94A", 6);
    if ((mode & 6) == 4 && input.size() >= 34) {
        input[0] = 'B';
        input[1] = 'M';
        std::memcpy(input.data() + 30, "JPEG", 4);
    }
    const int second = mode & 1;
    // Lengths of the whole input, or (mode bit 3) a little less, so that the
    // bytes behind the length are never looked at.
    const int length = static_cast<int>(input.size()) - ((mode & 8) ? (mode >> 4) : 0);
    const Bytes before = input;
    const Bytes seen(input.begin(), input.begin() + (length > 0 ? length : 0));

    const int isVok = IsVOKImage(input.data(), length);
    const int isPic = IsPICImage(input.data(), length);
    const int isKnown = IsKnownJpegImage(input.data(), length);
    Check(isVok == (length >= 0 && ref::IsVok(seen)));
    Check(isPic == (length >= 0 && ref::IsPic(seen)));
    Check(isKnown == (isVok || isPic));

    Result vok, pic, known;
    vok.block = ConvertVOKImage(input.data(), length, &vok.size, &vok.flags, second);
    Check(input == before);
    pic.block = ConvertPICImage(input.data(), length, &pic.size, &pic.flags);
    Check(input == before);
    known.block = ConvertKnownJpegImage(input.data(), length, &known.size, &known.flags, second);
    Check(input == before);
    Take(vok);
    Take(pic);
    Take(known);

    // The dispatch is the first converter that accepts.
    Check(Same(known, vok.block != nullptr ? vok : pic));

    // The check, without converting, says what the dispatch gave.
    const int check = CheckKnownJpegImage(input.data(), length, second);
    Check(input == before);
    Check((check >= 0) == (known.block != nullptr));
    // A whole stream ends with its EOI, and so does the output. (One cut
    // short may end with FF D9 too: inside a segment that runs past the end.)
    if (check == VESKA32_CHECK_WHOLE) {
        const std::size_t n = known.bytes.size();
        Check(n >= 2 && known.bytes[n - 2] == 0xFF && known.bytes[n - 1] == 0xD9);
    }
    Check(check == (length >= 0 ? ref::CheckKnown(seen, second != 0) : VESKA32_CHECK_NOT_VARIANT));

    // The facts say what the check and the dispatch said.
    VESKA_JPEG_FACTS facts;
    std::memset(&facts, 0xA5, sizeof facts);
    facts.structSize = sizeof facts;
    Check(ReadKnownJpegHeader(input.data(), length, second, &facts) == check);
    Check(input == before);
    Check(facts.status == check && facts.outputSize == known.size);
    Check(facts.variant == (isVok ? VESKA32_VARIANT_VOK : isPic ? VESKA32_VARIANT_PIC : VESKA32_VARIANT_NONE));
    const char *text = GetStatusText(check);
    Check(std::memchr(facts.text, 0, sizeof facts.text) != nullptr &&
          std::strncmp(facts.text, text, std::strlen(text)) == 0);
    Check(facts.streamStart < facts.streamEnd || (facts.streamStart == -1 && facts.streamEnd == -1));
    Check(facts.where == -1 || (facts.where >= 0 && facts.where <= length));
    if (check >= 0) Check(facts.streamStart >= 0 && facts.streamEnd <= length && facts.pictures >= 1);
    // Whole and cut short say no place; a damaged stream and a refusal of a
    // stream that was found say where (the fault, or the end of the file).
    if (check == VESKA32_CHECK_WHOLE || check == VESKA32_CHECK_CUT_SHORT) Check(facts.where == -1);
    if (check >= VESKA32_CHECK_DAMAGED_SCAN) Check(facts.where >= facts.streamStart);
    if (check <= VESKA32_CHECK_NO_PICTURE && check != VESKA32_CHECK_TOO_LARGE) Check(facts.where >= 0);

    // Both converters as the model makes them.
    const auto mv = length >= 0 ? ref::ConvertVok(seen, second != 0) : std::nullopt;
    Check(mv.has_value() == (vok.block != nullptr));
    if (mv) Check(vok.bytes == *mv && vok.flags == 16);
    const auto mp = length >= 0 ? ref::ConvertPic(seen) : std::nullopt;
    Check(mp.has_value() == (pic.block != nullptr));
    if (mp) Check(pic.bytes == mp->out && static_cast<std::uint32_t>(pic.flags) == mp->flags);

    // The unshifted view: the searches and the copy against the model, on
    // the bytes as given (not only on files that begin with the magic).
    if (seen.size() <= 4096) {
        const Bytes u = ref::Unshifted(seen);
        const std::int64_t from = seen.empty() ? 0 : mode % (seen.size() + 1);
        for (std::uint8_t m : {std::uint8_t{0xD8}, std::uint8_t{0xD9}, std::uint8_t{0xDA},
                               std::uint8_t{0xE1}, std::uint8_t{0xC4}})
            Check(veska::jpegvariants::FindUnshiftedMarker(seen, from, m) ==
                  ref::FindMarker(u, from, m));
        // The walk from there, in both views, against the reference walk.
        for (const auto view : {veska::jpegvariants::StreamView::Plain,
                                veska::jpegvariants::StreamView::Unshifted}) {
            const auto w = veska::jpegvariants::WalkStream(seen, from, view);
            const auto r = ref::Walk(view == veska::jpegvariants::StreamView::Plain ? seen : u, from);
            Check(w.dht == r.dht && w.sos == r.sos && w.end == r.end &&
                  static_cast<int>(w.how) == static_cast<int>(r.how) && w.markerAtStart == r.markerAtStart &&
                  w.frameBeforeScan == r.frame && w.quantBeforeScan == r.quant && w.offMarker == r.offMarker);
            Check(w.offMarkerSegment.at == r.offMarkerAt && w.offMarkerSegment.code == r.offMarkerCode &&
                  w.stopSegment.at == r.stopAt && w.stopSegment.code == r.stopCode);
            Check(w.frame.at == r.frameAt && w.frame.code == r.frameCode && w.frame.width == r.width &&
                  w.frame.height == r.height && w.frame.components == r.components);
        }
        const std::size_t a = static_cast<std::size_t>(from);
        Bytes out(seen.size() - a);
        veska::jpegvariants::CopyUnshifted(seen, a, seen.size(), out.data());
        Check(std::equal(out.begin(), out.end(), u.begin() + static_cast<std::ptrdiff_t>(a)));
    }
    return 0;
}
