// Command-line parsing shared by the commands: options in any position,
// "--name value", "--name=value", "-o value", and "--" to end options.
#include <charconv>

#include "veska.h"

namespace veska::tool {

CommandLine::CommandLine(std::span<char *const> args, std::span<const Option> options) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            items_.push_back({"", arg});
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") throw HelpRequested{};
        if (arg == "--version") throw VersionRequested{};
        std::string name;
        std::optional<std::string> inlineValue;
        if (arg[1] == '-') {
            name = arg.substr(2);
            if (const auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        } else {
            name = arg.substr(1, 1);
            if (arg.size() > 2) inlineValue = arg.substr(2);  // -oOUT
        }
        const Option *found = nullptr;
        for (const Option &option : options) {
            if (arg[1] == '-' ? option.name == name
                              : (option.shortName != 0 && option.shortName == name[0]))
                found = &option;
        }
        if (found == nullptr) throw UsageError("unknown option '" + arg + "'");
        Item item{std::string(found->name), ""};
        if (found->takesValue) {
            if (inlineValue) {
                item.value = *inlineValue;
            } else if (i + 1 < args.size()) {
                item.value = args[++i];
            } else {
                throw UsageError("option '" + arg + "' needs a value");
            }
        } else if (inlineValue) {
            throw UsageError("option '--" + name + "' takes no value");
        }
        items_.push_back(std::move(item));
    }
}

bool CommandLine::has(std::string_view option) const {
    for (const Item &item : items_)
        if (item.option == option) return true;
    return false;
}

std::optional<std::string> CommandLine::value(std::string_view option) const {
    std::optional<std::string> result;
    for (const Item &item : items_) {
        if (item.option != option) continue;
        if (result) throw UsageError("option '--" + std::string(option) + "' given twice");
        result = item.value;
    }
    return result;
}

std::vector<std::string> CommandLine::operands() const {
    std::vector<std::string> result;
    for (const Item &item : items_)
        if (item.option.empty()) result.push_back(item.value);
    return result;
}

std::optional<long long> ParseNumber(std::string_view text, long long low, long long high) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    unsigned long long magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (magnitude > (1ull << 62)) return std::nullopt;
    const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (value < low || value > high) return std::nullopt;
    return value;
}

int ParseCode(const std::string &text) {
    const auto code = ParseNumber(text, 0, 0xFFFF);
    if (!code) throw UsageError("marker code '" + text + "' is not a number from 0 to 0xFFFF");
    return static_cast<int>(*code);
}

std::string Hex16(int code) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(code >> shift) & 15];
    return text;
}

}  // namespace veska::tool
