// presenter: a presenter description of media files with their key=value
// pairs, written by the library.
#include <cstdio>

#include "system.h"

namespace veska::tool {
namespace {

constexpr Option kPresenterOptions[] = {{"output", 'o', Takes::Value},
                                        {"print", 0, Takes::Nothing},
                                        {"force", 0, Takes::Nothing},
                                        {"file", 0, Takes::Value}};

// The description's text is in the code page of the programs that read it:
// on Windows the ANSI code page (the tool's arguments arrive as UTF-8), as
// it was when the arguments came in that code page; elsewhere the bytes as
// given.
std::string DescriptionText(const std::string &text, const char *what) {
    std::string out, codePage;
    if (!os::DescriptionText(text, out, codePage))
        throw UsageError(std::string("the ") + what + " '" + text + "' holds characters that the ANSI code page (" +
                         codePage + ") of the description cannot hold");
    return out;
}

// Nothing is merged: a file named twice makes two entries, and a repeated key keeps both its
// pairs.
struct Media {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs;  // in command-line order
};

std::vector<Media> ReadMedia(const CommandLine &line) {
    std::vector<Media> media;
    for (const Item &item : line.items()) {
        if (item.option == "file") {
            media.push_back({item.value, {}});
        } else if (item.option.empty()) {
            const auto eq = item.value.find('=');
            if (eq == std::string::npos) {
                media.push_back({item.value, {}});
                continue;
            }
            if (media.empty())
                throw UsageError("the pair '" + item.value + "' comes before any media file name "
                                 "(use --file NAME for a file name that holds '=')");
            if (eq == 0) throw UsageError("the pair '" + item.value + "' has an empty key");
            media.back().pairs.emplace_back(item.value.substr(0, eq), item.value.substr(eq + 1));
        }
    }
    if (media.empty()) throw UsageError("no media file given");
    const auto check = [](const std::string &text, const char *what) {
        if (text.find_first_of("\r\n") != std::string::npos)
            throw UsageError(std::string("a line end in the ") + what + " '" + Shown(text) + "' would break the description");
    };
    for (const Media &m : media) {
        if (m.name.empty()) throw UsageError("an empty media file name");
        check(m.name, "file name");
        for (const auto &[key, value] : m.pairs) {
            check(key, "key");
            check(value, "value");
        }
    }
    return media;
}

// A description, closed when it goes.
class Description {
public:
    // The handle may be null; WriteDescription tests it through get() before using it.
    Description() : handle_(CreatePresenterFile()) {}
    ~Description() {
        if (handle_ != nullptr) ClosePresenterFile(handle_);
    }
    // A copy would close the same handle a second time.
    Description(const Description &) = delete;
    Description &operator=(const Description &) = delete;
    VESKA_HGLOBAL get() const { return handle_; }

private:
    VESKA_HGLOBAL handle_;
};

int WriteDescription(const std::vector<Media> &media, bool print, const std::optional<std::string> &target,
          const std::string &name, bool force);

}  // namespace

int RunPresenter(std::span<char *const> args) {
    const CommandLine line(args, kPresenterOptions);
    const auto target = line.value("output");
    const bool print = line.has("print");
    // Equal means both were given or neither was. Past this line target is set whenever print is
    // false, which the dereferences of target here and in WriteDescription rely on.
    if (target.has_value() == print) throw UsageError("give either -o FILE or --print");
    const std::vector<Media> media = ReadMedia(line);
    const std::string name = print ? "standard output" : *target;
    return NamingFile(name, [&] { return WriteDescription(media, print, target, name, line.has("force")); });
}

namespace {

int WriteDescription(const std::vector<Media> &media, bool print, const std::optional<std::string> &target,
          const std::string &name, bool force) {
    Description description;
    if (description.get() == nullptr) throw FileError(name, "out of memory");
    for (const Media &m : media) {
        MediaEntry *entry = AddMediaToPresenterFile(description.get(), DescriptionText(m.name, "file name").c_str());
        if (entry == nullptr) throw FileError(name, "out of memory");
        // The description lists an entry's pairs newest first: adding them
        // last to first keeps the order of the command line.
        for (auto pair = m.pairs.rbegin(); pair != m.pairs.rend(); ++pair)
            if (!AddKeyToMedia(description.get(), entry, DescriptionText(pair->first, "key").c_str(),
                               DescriptionText(pair->second, "value").c_str()))
                throw FileError(name, "out of memory");
    }
    const int size = GetPresenterFileSize(description.get());
    if (size < 0) throw FileError(name, "the library cannot produce the description (is it too long?)");

    // The text as the library gives it; written, like every other output,
    // by the one replacement (held from its first byte to its rename).
    Bytes text(static_cast<std::size_t>(size) + 1);
    int copied = 0;
    if (!GetPresenterFileAsBuffer(description.get(), text.data(), &copied) || copied != size)
        throw FileError(name, "the library cannot produce the description");
    text.resize(static_cast<std::size_t>(size));
    if (print) {
        if (!WriteStandardOutput(text) && !StandardOutputClosed())
            throw FileError("standard output", "write failed: " + StandardOutputError());
        return kSuccess;
    }
    OutputFile out(*target, force);
    out.write(text);
    out.commit();
    Print(Shown(*target) + ": presenter description of " + std::to_string(media.size()) + " media, " +
          std::to_string(size) + " bytes\n");
    return kSuccess;
}

}  // namespace

}  // namespace veska::tool
