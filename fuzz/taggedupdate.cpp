// UpdateJPEGFile on real files, against a plain model of the whole update.
// The input gives the choice of offset, the truncate flag, the code, the
// data and the file image; the file is written into a folder of its own
// (in /dev/shm where there is one, so that flushes cost nothing), updated,
// and read back. Where the model refuses, the call must give 0 and leave the
// file byte for byte; otherwise it must give 1 and the model's bytes. No
// other file may be left in the folder either way.
//
// The model, in the words of segment.h: a head is the tag and a length
// field of 6 or more, whole when its bytes lie in the image, a segment when
// whole and no other whole head begins inside it. A given offset must hold a
// segment of the code; with the truncate flag it must end within four bytes
// of the end, and the image up to the offset stays; without, the segment
// goes, then every segment of the code, searching the shortened image from
// its start again after each cut. Then every torn segment (a head of any
// code whose length runs past the end, inside no segment and inside none of
// those that stood before this step, and with no FF D9 behind its head that
// lies in no whole head's bytes) goes, from its head to the next whole head
// or the end, the first one first; then a torn head of the code (the
// last 1 to 7 bytes, when they begin a head of the code, follow an FF D9 or
// a segment's end, lie in no whole head's bytes, and no FF D9 ends in them,
// counting one whose FF stands just in front of them). Then the new segment
// is appended. The new segment must then be a segment, and every segment of
// another code that the update did not name by its offset must still be in
// the file byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "levels.h"
#include "veska32.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int LengthAt(const Bytes &b, std::size_t i) { return static_cast<std::int16_t>(b[i + 2] | (b[i + 3] << 8)); }
std::size_t EndAt(const Bytes &b, std::size_t i) { return i + static_cast<std::size_t>(LengthAt(b, i)) + 2; }

bool HeadAt(const Bytes &b, std::size_t i, int code) {
    if (i + 8 > b.size()) return false;
    if (code >= 0 && (b[i] | (b[i + 1] << 8)) != code) return false;
    return b[i + 4] == 0xAB && b[i + 5] == 0x94 && b[i + 6] == 0x28 && b[i + 7] == 0x47 && LengthAt(b, i) >= 6;
}

bool WholeAt(const Bytes &b, std::size_t i, int code) { return HeadAt(b, i, code) && EndAt(b, i) <= b.size(); }

// next[i]: the first whole head at i or after, or the size.
std::vector<std::size_t> NextWhole(const Bytes &b) {
    std::vector<std::size_t> next(b.size() + 1, b.size());
    for (std::size_t i = b.size(); i-- > 0;) next[i] = WholeAt(b, i, -1) ? i : next[i + 1];
    return next;
}

bool SegmentAt(const Bytes &b, const std::vector<std::size_t> &next, std::size_t i, int code) {
    return WholeAt(b, i, code) && next[i + 1] >= EndAt(b, i);
}

std::optional<std::size_t> FirstSegment(const Bytes &b, int code) {
    const auto next = NextWhole(b);
    for (std::size_t i = 0; i < b.size(); ++i)
        if (SegmentAt(b, next, i, code)) return i;
    return std::nullopt;
}

void Erase(Bytes &b, std::size_t from, std::size_t to) {
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

bool EndsInEoi(const Bytes &b, std::size_t end) { return end >= 2 && b[end - 2] == 0xFF && b[end - 1] == 0xD9; }

std::size_t TornHead(const Bytes &b, int code) {
    const auto next = NextWhole(b);
    const std::uint8_t head[7] = {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), 0, 0,
                                  0xAB, 0x94, 0x28};
    for (std::size_t k = std::min<std::size_t>(7, b.size()); k >= 1; --k) {
        const std::size_t before = b.size() - k;
        bool prefix = before > 0;
        for (std::size_t i = 0; i < k && prefix; ++i)
            if (i != 2 && i != 3 && b[before + i] != head[i]) prefix = false;
        if (!prefix || (k >= 4 && LengthAt(b, before) < 6)) continue;
        for (std::size_t j = before + 1; j <= b.size() && prefix; ++j) prefix = !EndsInEoi(b, j);
        if (!prefix) continue;
        bool reached = false, behindSegment = false;
        for (std::size_t j = 0; j < before; ++j) {
            if (WholeAt(b, j, -1) && EndAt(b, j) > before) reached = true;
            if (SegmentAt(b, next, j, -1) && EndAt(b, j) == before) behindSegment = true;
        }
        if (!reached && (EndsInEoi(b, before) || behindSegment)) return k;
    }
    return 0;
}

bool InsideSegment(const Bytes &b, std::size_t i) {
    const auto next = NextWhole(b);
    for (std::size_t j = 0; j < i; ++j)
        if (SegmentAt(b, next, j, -1) && EndAt(b, j) > i) return true;
    return false;
}

// True when an FF D9 begins at e >= i + 8 and lies in no whole head's bytes:
// the end of a picture that the head at i may be part of.
bool FreeEoiBehind(const Bytes &b, std::size_t i) {
    for (std::size_t e = i + 8; e + 1 < b.size(); ++e) {
        if (b[e] != 0xFF || b[e + 1] != 0xD9) continue;
        bool covered = false;
        for (std::size_t p = 0; p <= e && !covered; ++p) covered = WholeAt(b, p, -1) && e + 2 <= EndAt(b, p);
        if (!covered) return true;
    }
    return false;
}

// `joined` is set when the rewrite cut a segment that was none in the image
// it was given (one made of bytes a cut brought together, or one that a cut
// uncovered).
std::optional<Bytes> Model(Bytes image, int offset, bool truncate, int code, const Bytes &data, bool &joined) {
    joined = false;
    if (offset >= 0) {
        const std::size_t at = static_cast<std::size_t>(offset);
        if (at >= image.size() || !SegmentAt(image, NextWhole(image), at, code)) return std::nullopt;
        const std::size_t end = EndAt(image, at);
        if (truncate) {
            if (end + 4 < image.size()) return std::nullopt;
            image.resize(at);
        } else {
            // Where each byte stood in the image given: a cut is of a
            // segment of the image given when its bytes stood together there
            // as that segment.
            const auto nextGiven = NextWhole(image);
            const Bytes given = image;
            std::vector<std::size_t> origin(image.size());
            for (std::size_t i = 0; i < origin.size(); ++i) origin[i] = i;
            auto cut = [&](std::size_t from, std::size_t to) {
                Erase(image, from, to);
                origin.erase(origin.begin() + static_cast<std::ptrdiff_t>(from),
                             origin.begin() + static_cast<std::ptrdiff_t>(to));
            };
            cut(at, end);
            while (const auto i = FirstSegment(image, code)) {
                const std::size_t to = EndAt(image, *i);
                if (origin[to - 1] - origin[*i] != to - 1 - *i || !SegmentAt(given, nextGiven, origin[*i], code))
                    joined = true;
                cut(*i, to);
            }
        }
    }
    // The segments standing before the first cut keep their bytes: a head
    // inside one stays, whatever later cuts make of it.
    std::vector<std::pair<std::size_t, std::size_t>> held;
    std::vector<std::size_t> from(image.size());
    {
        const auto next = NextWhole(image);
        for (std::size_t i = 0; i < image.size(); ++i) {
            from[i] = i;
            if (SegmentAt(image, next, i, -1)) held.emplace_back(i, EndAt(image, i));
        }
    }
    auto insideHeld = [&](std::size_t i) {
        for (const auto &[begin, end] : held)
            if (begin < from[i] && from[i] < end) return true;
        return false;
    };
    for (bool cut = true; cut;) {
        cut = false;
        for (std::size_t i = 0; i < image.size(); ++i) {
            if (HeadAt(image, i, -1) && !WholeAt(image, i, -1) && !InsideSegment(image, i) && !insideHeld(i) &&
                !FreeEoiBehind(image, i)) {
                std::size_t next = i + 1;
                while (next < image.size() && !WholeAt(image, next, -1)) ++next;
                Erase(image, i, next);
                from.erase(from.begin() + static_cast<std::ptrdiff_t>(i), from.begin() + static_cast<std::ptrdiff_t>(next));
                cut = true;
                break;
            }
        }
    }
    image.resize(image.size() - TornHead(image, code));
    const int length = static_cast<int>(data.size()) + 6;
    image.insert(image.end(), {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                               static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8), 0xAB, 0x94,
                               0x28, 0x47});
    image.insert(image.end(), data.begin(), data.end());
    return image;
}

const std::string &Folder() {
    static const std::string folder = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
        std::string templ = base + "/veska-fuzz-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        return templ;
    }();
    static const bool cleanup = [] {
        std::atexit([] {
            unlink((folder + "/picture.jpg").c_str());
            rmdir(folder.c_str());
        });
        return true;
    }();
    (void)cleanup;
    return folder;
}

void Put(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()))
        std::abort();
    std::fclose(f);
}

Bytes Get(const std::string &path) {
    Bytes out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) std::abort();
    std::uint8_t buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return out;
}

int Entries(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) std::abort();
    int n = 0;
    while (dirent *e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    closedir(dir);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size) {
    if (size < 5) return 0;
    veska::fuzz::CapLevelFromInput(input, size);
    const std::uint8_t choice = input[0];
    const int code = input[1] | (input[2] << 8);
    const std::size_t dataLength = input[3] % 48;
    const std::uint8_t offsetByte = input[4];
    const Bytes image(input + 5, input + size);
    Bytes data(dataLength);
    for (std::size_t i = 0; i < dataLength; ++i) data[i] = static_cast<std::uint8_t>(offsetByte * 31 + i * 7);
    const bool truncate = (choice & 1) != 0;

    // The offset: none, one of the whole segments in the image (what a host
    // passes), or any value near the image (a stale or wrong one).
    int offset = -1;
    std::vector<int> wholes;
    for (std::size_t i = 0; i < image.size(); ++i)
        if (WholeAt(image, i, -1)) wholes.push_back(static_cast<int>(i));
    switch ((choice >> 1) % 3) {
    case 0: break;
    case 1:
        if (!wholes.empty()) offset = wholes[offsetByte % wholes.size()];
        break;
    default: offset = static_cast<int>((offsetByte * 131u) % (image.size() + 16)); break;
    }

    const std::string path = Folder() + "/picture.jpg";
    Put(path, image);
    bool joined = false;
    const std::optional<Bytes> expected = Model(image, offset, truncate, code, data, joined);
    const int result = UpdateJPEGFile(path.c_str(), offset, truncate ? 1 : 0, data.data(),
                                      static_cast<int>(data.size()), code);
    const Bytes now = Get(path);
    if (!expected) {
        if (result != 0 || now != image) std::abort();
    } else {
        if (result != 1 || now != *expected) std::abort();
        // The new segment is one, at the end.
        const std::size_t at = now.size() - data.size() - 8;
        if (!SegmentAt(now, NextWhole(now), at, code)) std::abort();
        // Every segment of another code is still in the file byte for byte (though a head that bytes brought
        // together made may now begin inside it), unless a segment the
        // rewrite cut was made of bytes brought together.
        const auto nextBefore = NextWhole(image);
        for (std::size_t i = 0; i < image.size() && !joined; ++i) {
            if (!SegmentAt(image, nextBefore, i, -1) ||
                (image[i] | (image[i + 1] << 8)) == code)
                continue;
            const auto begin = image.begin() + static_cast<std::ptrdiff_t>(i);
            const auto end = image.begin() + static_cast<std::ptrdiff_t>(EndAt(image, i));
            if (std::search(now.begin(), now.end(), begin, end) == now.end()) std::abort();
        }
    }
    if (Entries(Folder()) != 1) std::abort();
    return 0;
}
