// Command-line parsing shared by the commands: options in any position,
// "--name value", "--name=value", "-o value", "-oVALUE", bundled short
// options ("-rv"), and "--" to end options. Messages name an option the way
// the command line spelt it.
#include <charconv>

#include "veska.h"

namespace veska::tool {

namespace {

// Matches the whole name; abbreviations are not accepted. The pointer leads into the caller's
// table, and null means no such option.
const Option *FindLong(std::span<const Option> options, std::string_view name) {
    for (const Option &option : options)
        if (option.name == name) return &option;
    return nullptr;
}

const Option *FindShort(std::span<const Option> options, char name) {
    for (const Option &option : options)
        if (option.shortName != 0 && option.shortName == name) return &option;
    return nullptr;
}

// The quoted arguments of the process (Windows; see SetQuotedArguments).
std::vector<const char *> &QuotedArguments() {
    static std::vector<const char *> quoted;
    return quoted;
}

}  // namespace

// Keeps the argv pointers themselves, not copies of the text, and replaces any earlier list. argv
// must have at least as many entries as the quoted flags.
void SetQuotedArguments(std::vector<bool> quoted, char *const *argv) {
    QuotedArguments().clear();
    for (std::size_t i = 0; i < quoted.size(); ++i)
        if (quoted[i]) QuotedArguments().push_back(argv[i]);
}

// Compares addresses, not text, so that of two equal arguments just the quoted one matches. A copy
// of an argument is never found; the constructor therefore passes args[i] and not its string.
bool WasQuoted(const char *argument) {
    for (const char *quoted : QuotedArguments())
        if (quoted == argument) return true;
    return false;
}

// Goes through the arguments once and keeps the items in the order typed. An operand is an item
// with an empty option name, which is how operands() and files() tell it apart.
CommandLine::CommandLine(std::span<char *const> args, std::span<const Option> options) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i];
        // A lone "-" is an operand, which convert uses for standard input, and so is an empty
        // argument.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            Item operand;
            operand.value = arg;
            operand.quoted = WasQuoted(args[i]);
            items_.push_back(std::move(operand));
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Thrown as soon as it is met: a mistake earlier on the line is reported first, and one
        // after it is not looked at.
        if (arg == "--help") throw HelpRequested{};
        if (arg == "--version") throw VersionRequested{};
        if (arg[1] == '-') {
            // --name, --name=VALUE, --name VALUE
            std::string name = arg.substr(2);
            std::optional<std::string> inlineValue;
            // Splits at the first '=' alone, so "--output=a=b" gives the value "a=b", and "--dir="
            // gives an empty value that still counts as given.
            if (const auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
            const std::string typed = "--" + name;
            const Option *found = FindLong(options, name);
            if (found == nullptr) throw UsageError("unknown option '" + typed + "'");
            // Filed under the table's long name, so "-o" and "--output" are one option to the
            // lookups, while typed keeps the spelling for messages.
            Item item{std::string(found->name), "", typed};
            if (found->takes == Takes::Value) {
                if (inlineValue) {
                    item.value = *inlineValue;
                } else if (i + 1 < args.size()) {
                    // The next argument is the value whatever it looks like, even with a leading
                    // '-', so "--output -" works. Advancing i keeps it from being read again as an
                    // item.
                    item.value = args[++i];
                } else {
                    throw UsageError("option '" + typed + "' needs a value");
                }
                item.hasValue = true;
            } else if (inlineValue) {
                // An optional value is accepted after '=' and nowhere else: in "--preserve mode"
                // the word "mode" becomes an operand.
                if (found->takes == Takes::Nothing) throw UsageError("option '" + typed + "' takes no value");
                item.value = *inlineValue;
                item.hasValue = true;
            }
            items_.push_back(std::move(item));
            continue;
        }
        // -a, bundled as -ab, and one that takes a value last: -j4, -rj 4.
        for (std::size_t at = 1; at < arg.size(); ++at) {
            const std::string typed = std::string("-") + arg[at];
            // Tested before the table, so no command can give 'h' a meaning of its own.
            if (arg[at] == 'h') throw HelpRequested{};
            const Option *found = FindShort(options, arg[at]);
            if (found == nullptr) throw UsageError("unknown option '" + typed + "'");
            Item item{std::string(found->name), "", typed};
            if (found->takes == Takes::Value) {
                if (at + 1 < arg.size()) {
                    item.value = arg.substr(at + 1);
                } else if (i + 1 < args.size()) {
                    item.value = args[++i];
                } else {
                    throw UsageError("option '" + typed + "' needs a value");
                }
                item.hasValue = true;
                items_.push_back(std::move(item));
                break;
            }
            // An option with an optional value also ends up here, without one: "-pv" is -p and -v.
            items_.push_back(std::move(item));
        }
    }
}

bool CommandLine::has(std::string_view option) const {
    for (const Item &item : items_)
        if (item.option == option) return true;
    return false;
}

// Empty both when the option is absent and when it came without a value; has() tells the two
// apart, as convert does for --preserve. A repeated option is refused here, not while parsing, so
// repeating one that is queried through has() alone does no harm.
std::optional<std::string> CommandLine::value(std::string_view option) const {
    std::optional<std::string> result;
    const Item *first = nullptr;
    for (const Item &item : items_) {
        if (item.option != option) continue;
        if (first != nullptr) {
            const std::string both =
                first->typed == item.typed ? "'" + item.typed + "'" : "'" + first->typed + "' and '" + item.typed + "'";
            throw UsageError("option " + both + " given twice");
        }
        first = &item;
        if (item.hasValue) result = item.value;
    }
    return result;
}

// The spelling of the first use, or the long form when the option was not given.
std::string CommandLine::typed(std::string_view option) const {
    for (const Item &item : items_)
        if (item.option == option) return item.typed;
    return "--" + std::string(option);
}

std::vector<std::string> CommandLine::operands() const {
    std::vector<std::string> result;
    for (const Item &item : items_)
        if (item.option.empty()) result.push_back(item.value);
    return result;
}

std::vector<FileArgument> CommandLine::files() const {
    std::vector<FileArgument> result;
    for (const Item &item : items_) {
        if (!item.option.empty()) continue;
        // A name that exists is taken as it is, whatever it holds; a
        // quoted one is never expanded (as Windows programs do it).
        if (item.quoted || !HasWildcard(item.value) || Exists(item.value)) {
            result.push_back({item.value, false});
            continue;
        }
        const auto matches = ExpandPattern(item.value);
        // A pattern without a match stays in the list, marked, so the caller decides: convert
        // fails that one entry and goes on with the others, while file() throws.
        if (matches.empty()) result.push_back({item.value, true});
        for (const std::string &match : matches) result.push_back({match, false});
    }
    return result;
}

std::string CommandLine::file(const std::string &usage) const {
    const auto given = files();
    if (given.size() != 1) {
        // One pattern that matched several files gets a message with the count, since the user
        // typed a single name and the plain usage text would puzzle them.
        if (operands().size() == 1 && given.size() > 1)
            throw UsageError("'" + operands()[0] + "' matches " + std::to_string(given.size()) + " files; " + usage);
        throw UsageError(usage);
    }
    if (given[0].unmatched) throw FileError(given[0].name, kNoMatch);
    return given[0].name;
}

// Takes an optional sign, then decimal or 0x digits; both limits are inclusive. A leading zero
// does not mean octal: "010" is ten.
std::optional<long long> ParseNumber(std::string_view text, long long low, long long high) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // More than two characters are required, so a bare "0x" is read as decimal, stops at the 'x'
    // and is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    unsigned long long magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // The end must be reached, so "12a" is refused; so is a second sign, which from_chars does not
    // take for an unsigned number.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Keeps the conversion to signed and the negation below in range.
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
    // Four digits, highest first, so 0xE0 gives "0x00E0"; bits above the lower 16 are dropped.
    for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(code >> shift) & 15];
    return text;
}

}  // namespace veska::tool
