// Presenter descriptions driven by arbitrary bytes: a sequence of adds (media,
// pairs on any entry, presenter-level pairs; strings of any bytes, empty or
// null) checked after every few steps against a plain model of the text form,
// through the block, the buffer and the size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "veska32.h"

namespace {

struct Reader {
    const std::uint8_t *data;
    std::size_t size;
    bool empty() const { return size == 0; }
    std::uint8_t Byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // A string of up to 254 bytes (a zero inside ends it, as for any C
    // string), or null when the length byte is 255. The string lives in
    // `pool` until the run ends.
    const char *String(std::deque<std::string> &pool) {
        const std::uint8_t n = Byte();
        if (n == 255) return nullptr;
        std::string s;
        for (std::uint8_t i = 0; i < n && !empty(); ++i) s.push_back(static_cast<char>(Byte()));
        pool.push_back(std::move(s));
        return pool.back().c_str();
    }
};

struct Model {
    struct Media {
        MediaEntry *entry;
        std::string file;
        std::vector<std::string> lines;  // newest first
    };
    std::vector<Media> media;

    std::string Text() const {
        std::string out = "PRESENTER\r\n{\r\n}\r\n\r\n";
        for (const Media &m : media) {
            out += "MEDIA\r\n{\r\nFILE=" + m.file + "\r\n";
            for (const std::string &l : m.lines) out += l;
            out += "}\r\n";
        }
        return out;
    }
};

std::string Str(const char *s) { return s == nullptr ? std::string() : std::string(s); }

void Check(VESKA_HGLOBAL h, const Model &model) {
    const std::string expected = model.Text();
    VESKA_HGLOBAL block = nullptr;
    const int size = GetPresenterFileAsHGlobal(h, &block);
    if (size != static_cast<int>(expected.size()) || block == nullptr) std::abort();
    const std::size_t blockSize = GlobalSize(block);
    if (blockSize != (expected.size() + 1 > 8000 ? expected.size() + 1 : 8000)) std::abort();
    const auto *bytes = static_cast<const char *>(GlobalLock(block));
    if (std::memcmp(bytes, expected.data(), expected.size()) != 0) std::abort();
    for (std::size_t i = expected.size(); i < blockSize; ++i)
        if (bytes[i] != 0) std::abort();  // zero from the text's end to the block's
    GlobalUnlock(block);
    GlobalFree(block);

    if (GetPresenterFileSize(h) != size) std::abort();
    std::vector<char> buffer(expected.size() + 1, '\x5A');
    int bufferSize = -1;
    if (GetPresenterFileAsBuffer(h, buffer.data(), &bufferSize) != 1 || bufferSize != size) std::abort();
    if (std::memcmp(buffer.data(), expected.data(), expected.size()) != 0) std::abort();
    if (buffer[expected.size()] != '\x5A') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Reader in{data, size};
    VESKA_HGLOBAL h = CreatePresenterFile();
    if (h == nullptr) std::abort();
    Model model;
    std::deque<std::string> pool;  // adding keeps earlier strings in place
    for (int step = 0; !in.empty() && step < 4000; ++step) {
        const std::uint8_t op = in.Byte();
        switch (op % 5) {
        case 0: {
            const char *name = in.String(pool);
            MediaEntry *m = AddMediaToPresenterFile(h, name);
            if (m == nullptr) std::abort();
            model.media.push_back({m, Str(name), {}});
            break;
        }
        case 1:
        case 2: {
            const char *key = in.String(pool);
            const char *value = in.String(pool);
            if (model.media.empty()) {
                if (AddKeyToMedia(h, nullptr, key, value) != 0) std::abort();
                break;
            }
            Model::Media &m = model.media[in.Byte() % model.media.size()];
            // The handle is not used: any value will do.
            if (AddKeyToMedia(op & 8 ? h : nullptr, m.entry, key, value) != 1) std::abort();
            m.lines.insert(m.lines.begin(), Str(key) + "=" + Str(value) + "\r\n");
            break;
        }
        case 3: {
            const char *key = in.String(pool);
            const char *value = in.String(pool);
            if (AddKeyToPresenterFile(h, key, value) != 1) std::abort();
            break;
        }
        case 4:
            Check(h, model);
            break;
        }
    }
    Check(h, model);
    if (ClosePresenterFile(h) != 1) std::abort();
    return 0;
}
