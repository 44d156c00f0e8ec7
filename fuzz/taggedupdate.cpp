// UpdateJPEGFile on real files, against a plain model of the whole update.
// The input gives the choice of offset, the truncate flag, the code, the
// data and the file image; the file is written into a folder of its own
// (in /dev/shm where there is one, so that flushes cost nothing), updated,
// and read back. Where the model refuses, the call must give 0 and leave the
// file byte for byte; otherwise it must give 1 and the model's bytes. No
// other file may be left in the folder either way.
//
// The model: a given offset must hold a whole tagged segment of the code; with
// the truncate flag it must end within four bytes of the end, and the image
// up to the offset stays; without, the segment goes, then every whole segment
// of the code, searching the shortened image from its start again after each
// cut. Then every torn segment of the code (a head whose length runs past the
// end) goes, from its head to the next whole segment of any code or the end,
// the first one first. Then the new segment is appended.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "veska32.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int LengthAt(const Bytes &b, std::size_t i) { return static_cast<std::int16_t>(b[i + 2] | (b[i + 3] << 8)); }

bool HeadAt(const Bytes &b, std::size_t i, int code) {
    if (i + 8 > b.size()) return false;
    if (code >= 0 && (b[i] | (b[i + 1] << 8)) != code) return false;
    return b[i + 4] == 0xAB && b[i + 5] == 0x94 && b[i + 6] == 0x28 && b[i + 7] == 0x47 && LengthAt(b, i) >= 6;
}

bool WholeAt(const Bytes &b, std::size_t i, int code) {
    return HeadAt(b, i, code) && i + static_cast<std::size_t>(LengthAt(b, i)) + 2 <= b.size();
}

void Erase(Bytes &b, std::size_t from, std::size_t to) {
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

std::optional<Bytes> Model(Bytes image, int offset, bool truncate, int code, const Bytes &data) {
    if (offset >= 0) {
        const std::size_t at = static_cast<std::size_t>(offset);
        if (!WholeAt(image, at, code)) return std::nullopt;
        const std::size_t end = at + static_cast<std::size_t>(LengthAt(image, at)) + 2;
        if (truncate) {
            if (end + 4 < image.size()) return std::nullopt;
            image.resize(at);
        } else {
            Erase(image, at, end);
            for (bool cut = true; cut;) {
                cut = false;
                for (std::size_t i = 0; i < image.size(); ++i) {
                    if (WholeAt(image, i, code)) {
                        Erase(image, i, i + static_cast<std::size_t>(LengthAt(image, i)) + 2);
                        cut = true;
                        break;
                    }
                }
            }
        }
    }
    for (bool cut = true; cut;) {
        cut = false;
        for (std::size_t i = 0; i < image.size(); ++i) {
            if (HeadAt(image, i, code) && !WholeAt(image, i, code)) {
                std::size_t next = i + 1;
                while (next < image.size() && !WholeAt(image, next, -1)) ++next;
                Erase(image, i, next);
                cut = true;
                break;
            }
        }
    }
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
    const std::optional<Bytes> expected = Model(image, offset, truncate, code, data);
    const int result = UpdateJPEGFile(path.c_str(), offset, truncate ? 1 : 0, data.data(),
                                      static_cast<int>(data.size()), code);
    const Bytes now = Get(path);
    if (expected) {
        if (result != 1 || now != *expected) std::abort();
    } else {
        if (result != 0 || now != image) std::abort();
    }
    if (Entries(Folder()) != 1) std::abort();
    return 0;
}
