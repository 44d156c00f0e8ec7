// Text on standard output and standard error. The tool's text is UTF-8; the
// system layer shows it on a console as it is (system.h). A write that fails
// is remembered with its reason, and a standard output whose reader has gone
// (a closed pipe: veska ... | head -1) ends the run as an interruption does:
// nothing new starts, what is not in place goes, and what would still be
// printed is dropped.
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "system.h"

namespace veska::tool {
namespace {

std::atomic<bool> outputClosed{false};
std::atomic<int> outputError{0};

// After a write or flush of `stream`: a failure noted with its errno.
void Check(std::FILE *stream, bool failed) {
    if (!failed && (std::ferror(stream) == 0 || errno == 0)) return;
    const int number = errno != 0 ? errno : EIO;
    if (stream != stdout) return;  // standard error has no one to tell
    int none = 0;
    outputError.compare_exchange_strong(none, number);
    if (os::IsClosedPipe(number) && !outputClosed.exchange(true)) NoteInterruption();
}

void Write(std::FILE *stream, const std::string &text) {
    if (stream == stdout && outputClosed.load()) return;
    errno = 0;
    os::WriteText(stream, text);
    Check(stream, false);
}

}  // namespace

void Print(const std::string &text) { Write(stdout, text); }
void PrintError(const std::string &text) { Write(stderr, text); }

void FlushOutput() {
    if (!outputClosed.load()) {
        errno = 0;
        Check(stdout, std::fflush(stdout) != 0);
    }
    std::fflush(stderr);
}

bool WriteStandardOutput(std::span<const std::uint8_t> bytes) {
    if (outputClosed.load()) return false;
    os::BinaryOutput();
    errno = 0;
    const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    Check(stdout, !whole || std::fflush(stdout) != 0);
    return whole && outputError.load() == 0;
}

bool StandardOutputClosed() { return outputClosed.load(); }

std::string StandardOutputError() {
    const int number = outputError.load();
    return number == 0 ? std::string() : os::ErrorText(number);
}

bool StandardOutputIsTerminal() { return os::IsTerminal(stdout); }
bool StandardErrorIsTerminal() { return os::IsTerminal(stderr); }

}  // namespace veska::tool

namespace veska::tool {

std::size_t Utf8Length(std::string_view text, std::size_t i, bool &surrogate) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(i);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4                                    ? 4
                                                                                                 : 0;
    surrogate = false;
    if (length == 0 || i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    const unsigned second = byte(i + 1);
    // Overlong forms and code points past U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) return 0;
    surrogate = lead == 0xED && second >= 0xA0;
    return length;
}

std::string Shown(const std::string &name) {
    // The streams' own names are no file names to escape.
    if (name == kStandardInput || name == "standard output") return name;
    static constexpr char kDigits[] = "01234567";
    const bool escapeSpaces = os::EscapesSpacesAndBackslashes();
    std::string out;
    out.reserve(name.size());
    const auto octal = [&](unsigned char byte) {
        out += '\\';
        out += kDigits[byte >> 6];
        out += kDigits[(byte >> 3) & 7];
        out += kDigits[byte & 7];
    };
    std::size_t i = 0;
    while (i < name.size()) {
        const auto lead = static_cast<unsigned char>(name[i]);
        if (lead < 0x80) {
            switch (lead) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case ' ': out += escapeSpaces ? "\\ " : " "; break;
            case '\\': out += escapeSpaces ? "\\\\" : "\\"; break;
            case '/': out += os::Separator(); break;
            default:
                if (lead < 0x20 || lead == 0x7F) {
                    octal(lead);
                } else {
                    out += static_cast<char>(lead);
                }
            }
            ++i;
            continue;
        }
        // A whole, shortest UTF-8 sequence of a character that is no C1
        // control shows as it is; any other byte as its octal escape.
        bool surrogate = false;
        const std::size_t length = Utf8Length(name, i, surrogate);
        const bool valid = length != 0 && !(lead == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) &&
                           (!surrogate || os::NamesMayHoldSurrogates());
        if (!valid) {
            octal(lead);
            ++i;
            continue;
        }
        out.append(name, i, length);
        i += length;
    }
    return out;
}

}  // namespace veska::tool
