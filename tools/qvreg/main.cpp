// qvreg: reads and edits a device's registry for set-up scripts, tests and people.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "tool_errors.h"

namespace reg = qv::registry;
using qv::text::Utf16ToUtf8;
using qv::text::Utf8ToUtf16;

namespace {

// These are the process exit statuses; success is 0.
constexpr int kFailed = 1;    // the registry said no: missing key or value, unusable file
constexpr int kBadUsage = 2;  // the command line is wrong

constexpr const char* kUsage =
    "usage: qvreg set KEY NAME TYPE DATA... | get KEY NAME | list KEY | delete KEY [NAME]";
constexpr const char* kHelp = R"(usage:
  qvreg set KEY NAME TYPE DATA...   set a value, creating the key
                                    TYPE sz: one string; dword: a number (decimal or 0x hex);
                                    binary: hex pairs ("0aff10"); multi_sz: one argument a string
  qvreg get KEY NAME                print a value's data
  qvreg list KEY                    print the sub-keys ("Name\") and values ("NAME<tab>TYPE<tab>DATA")
  qvreg delete KEY [NAME]           delete a value, or the key with everything beneath it
KEY is HKCU\Software\..., HKEY_CURRENT_USER\... (HKCR, HKLM alike); NAME @ is the default value.
The device is QV_DEVICE.
)";

using qv::tools::Quoted;

// Both helpers pass the tool name so every message carries the "qvreg" prefix.
int Error(int code, const std::string& message) {
    return qv::tools::Error("qvreg", code, message);
}

int RegistryError(qv::Status status, const std::string& what) {
    return qv::tools::RegistryError("qvreg", kFailed, status, what);
}

// The hive and the path below it, without the leading backslash.
struct KeyPath {
    reg::Hive hive;
    std::u16string subKey;
};

// Splits at the first backslash and names the hive from the part before it. "HKCU\Software\X"
// gives the current-user hive with "Software\X". A bare "HKCU" gives an empty sub-key, meaning the
// root itself. An unknown prefix gives nullopt.
std::optional<KeyPath> ParseKey(const std::string& arg) {
    const std::u16string path = Utf8ToUtf16(arg);
    const size_t slash = path.find(u'\\');
    const auto hive = reg::HiveFromName(std::u16string_view(path).substr(0, slash));
    if (!hive) return std::nullopt;
    return KeyPath{*hive, slash == std::u16string::npos ? u"" : path.substr(slash + 1)};
}

// "@" selects the default value, whose name is empty.
std::u16string ValueName(const std::string& arg) {
    return arg == "@" ? u"" : Utf8ToUtf16(arg);
}

// The first character must be a digit. This rejects "-1", "+5" and " 5", which strtoull alone
// would accept. "0x1F" gives 31. A bare "0x" is read as decimal and fails at the 'x'. errno is
// cleared so an ERANGE overflow is caught, and anything above 4294967295 is refused.
std::optional<uint32_t> ParseDword(const std::string& s) {
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Returns -1 for any character that is not a hex digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex pairs; blanks between pairs are allowed, as the registry viewer shows binary data.
bool ParseHex(const std::string& s, std::vector<uint8_t>& out) {
    int high = -1;
    for (char c : s) {
        if (c == ' ' && high < 0) continue;
        const int d = HexDigit(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    return high < 0;
}

// Writes lowercase hex pairs with no blanks, a form ParseHex reads back.
std::string Hex(const std::vector<uint8_t>& data) {
    std::string out;
    for (uint8_t b : data) out += qv::text::FormatA("%02x", b);
    return out;
}

// Returns nullptr for any other type; List then prints the type's number instead.
const char* TypeWord(uint32_t type) {
    switch (type) {
        case reg::REG_SZ:
            return "sz";
        case reg::REG_DWORD:
            return "dword";
        case reg::REG_BINARY:
            return "binary";
        case reg::REG_MULTI_SZ:
            return "multi_sz";
    }
    return nullptr;
}

// The data as `get` prints it, one entry a line; other types as hex pairs, like binary.
std::vector<std::string> DataLines(uint32_t type, const std::vector<uint8_t>& data) {
    switch (type) {
        case reg::REG_SZ:
            return {Utf16ToUtf8(reg::StringFromData(data.data(), data.size()))};
        case reg::REG_DWORD:
            if (data.size() == 4) return {std::to_string(reg::DwordFromData(data.data(), 4))};
            break;
        case reg::REG_MULTI_SZ: {
            std::vector<std::string> lines;
            for (const auto& s : reg::MultiStringFromData(data.data(), data.size()))
                lines.push_back(Utf16ToUtf8(s));
            return lines;
        }
    }
    return {Hex(data)};
}

// At least KEY, NAME and TYPE are required, while DATA may be absent. For example, "binary" with
// no data stores zero bytes. All data is parsed before the key is created, so a bad command
// changes nothing in the registry.
int Set(const std::vector<std::string>& args) {
    if (args.size() < 3) return Error(kBadUsage, "set needs KEY NAME TYPE DATA...");
    const auto key = ParseKey(args[0]);
    if (!key)
        return Error(kBadUsage,
                     "unknown root key in " + Quoted(args[0]) + " (use HKCR, HKCU or HKLM)");
    const std::string& typeWord = args[2];
    // The DATA arguments, everything after TYPE.
    const std::vector<std::string> values(args.begin() + 3, args.end());
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (typeWord == "sz" || typeWord == "dword") {
        if (values.size() != 1)
            return Error(kBadUsage, typeWord + " takes exactly one DATA argument");
        if (typeWord == "sz") {
            type = reg::REG_SZ;
            data = reg::StringData(Utf8ToUtf16(values[0]));
        } else {
            const auto number = ParseDword(values[0]);
            if (!number)
                return Error(kBadUsage, "bad dword " + Quoted(values[0]) +
                                            " (a number from 0 to 4294967295, decimal or 0x hex)");
            type = reg::REG_DWORD;
            data = reg::DwordData(*number);
        }
    } else if (typeWord == "binary") {
        type = reg::REG_BINARY;
        // Each argument is appended in turn, so `binary 0a ff10` stores 0a ff 10.
        for (const auto& v : values)
            if (!ParseHex(v, data))
                return Error(kBadUsage, "bad hex data " + Quoted(v) + " (pairs of hex digits)");
    } else if (typeWord == "multi_sz") {
        type = reg::REG_MULTI_SZ;
        std::vector<std::u16string> strings;
        for (const auto& v : values) strings.push_back(Utf8ToUtf16(v));
        const auto bytes = reg::MultiStringData(strings);
        // MultiStringData yields nullopt for input it cannot encode, and that case is reported
        // with this message.
        if (!bytes) return Error(kBadUsage, "a multi_sz string cannot be empty");
        data = *bytes;
    } else {
        return Error(kBadUsage,
                     "unknown type " + Quoted(typeWord) + " (use sz, dword, binary or multi_sz)");
    }
    reg::Key k;
    // Runs only after the data has been built. The key is made if missing, then the value is
    // written into it.
    if (qv::Status s = reg::CreateKey(reg::Key::Root(key->hive), key->subKey, k); !s.ok())
        return RegistryError(s, "cannot create key " + args[0]);
    if (qv::Status s = reg::SetValue(k, ValueName(args[1]), type, data.data(),
                                     static_cast<uint32_t>(data.size()));
        !s.ok())
        return RegistryError(s, "cannot set " + Quoted(args[1]) + " in " + args[0]);
    return 0;
}

// Opens KEY, reporting failure; nullopt after an error was printed (its code in `code`).
std::optional<reg::Key> OpenArg(const std::string& arg, int& code) {
    const auto key = ParseKey(arg);
    if (!key) {
        code = Error(kBadUsage, "unknown root key in " + Quoted(arg) + " (use HKCR, HKCU or HKLM)");
        return std::nullopt;
    }
    reg::Key k;
    const qv::Status s = reg::OpenKey(reg::Key::Root(key->hive), key->subKey, k);
    // A missing key is checked before other failures so it gets the plain status-1 message instead
    // of RegistryError's wording.
    if (s.kind() == qv::Status::Kind::kNotFound) {
        code = Error(kFailed, "key not found: " + arg);
        return std::nullopt;
    }
    if (!s.ok()) {
        code = RegistryError(s, "cannot open key " + arg);
        return std::nullopt;
    }
    return k;
}

int Get(const std::vector<std::string>& args) {
    if (args.size() != 2) return Error(kBadUsage, "get needs KEY NAME");
    int code = 0;
    const auto k = OpenArg(args[0], code);
    if (!k) return code;
    const std::u16string name = ValueName(args[1]);
    uint32_t type = 0, size = 0;
    std::vector<uint8_t> data;
    // The first query passes no buffer and only learns the size. The loop then reads into a buffer
    // of that size. If the value grew in between, kMoreData updates `size` and the read is
    // retried. A first-query failure such as not-found skips the loop.
    qv::Status s = reg::QueryValue(*k, name, &type, nullptr, &size);
    // Another process may grow the value between the two reads.
    while (s.ok() || s.kind() == qv::Status::Kind::kMoreData) {
        data.resize(size);
        s = reg::QueryValue(*k, name, &type, data.data(), &size);
        if (s.ok()) {
            // Trims to the byte count actually returned.
            data.resize(size);
            break;
        }
    }
    if (s.kind() == qv::Status::Kind::kNotFound)
        return Error(kFailed, "value not found: " + Quoted(args[1]) + " in " + args[0]);
    if (!s.ok()) return RegistryError(s, "cannot read " + Quoted(args[1]) + " in " + args[0]);
    for (const auto& line : DataLines(type, data)) std::printf("%s\n", line.c_str());
    return 0;
}

int List(const std::vector<std::string>& args) {
    if (args.size() != 1) return Error(kBadUsage, "list needs KEY");
    int code = 0;
    const auto k = OpenArg(args[0], code);
    if (!k) return code;
    std::u16string name;
    qv::Status s;
    // Sub-keys are printed first, each followed by a backslash, e.g. "Sub\". Enumeration stops at
    // the first non-ok status, and only kNoMoreItems counts as a normal end.
    for (uint32_t i = 0; (s = reg::EnumKey(*k, i, name)).ok(); ++i)
        std::printf("%s\\\n", Utf16ToUtf8(name).c_str());
    if (s.kind() != qv::Status::Kind::kNoMoreItems)
        return RegistryError(s, "cannot list " + args[0]);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Each value becomes one line such as "Path<tab>dword<tab>5". Multi-string entries become
    // extra tab-separated fields on the same line, and the default value shows as "@".
    for (uint32_t i = 0; (s = reg::EnumValue(*k, i, name, &type, &data)).ok(); ++i) {
        const char* word = TypeWord(type);
        std::string line = name.empty() ? "@" : Utf16ToUtf8(name);
        line += "\t" + (word ? std::string(word) : std::to_string(type));
        for (const auto& d : DataLines(type, data)) line += "\t" + d;
        std::printf("%s\n", line.c_str());
    }
    if (s.kind() != qv::Status::Kind::kNoMoreItems)
        return RegistryError(s, "cannot list " + args[0]);
    return 0;
}

int Delete(const std::vector<std::string>& args) {
    if (args.size() != 1 && args.size() != 2) return Error(kBadUsage, "delete needs KEY [NAME]");
    int code = 0;
    const auto k = OpenArg(args[0], code);
    if (!k) return code;
    if (args.size() == 2) {
        const qv::Status s = reg::DeleteValue(*k, ValueName(args[1]));
        if (s.kind() == qv::Status::Kind::kNotFound)
            return Error(kFailed, "value not found: " + Quoted(args[1]) + " in " + args[0]);
        if (!s.ok()) return RegistryError(s, "cannot delete " + Quoted(args[1]) + " in " + args[0]);
        return 0;
    }
    // An Id of 0 is refused as a root key. This is what a KEY naming only a hive, such as "HKCU",
    // opens.
    if (k->Id() == 0) return Error(kBadUsage, "a root key cannot be deleted: " + args[0]);
    // The empty sub-path makes the opened key itself the one deleted.
    if (qv::Status s = reg::DeleteKey(*k, u""); !s.ok())
        return RegistryError(s, "cannot delete key " + args[0]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The words after the program name.
    const std::vector<std::string> words(argv + 1, argv + argc);
    // Help is given only when it is the sole argument; it goes to standard output with status 0.
    if (words.size() == 1 && (words[0] == "-h" || words[0] == "--help" || words[0] == "help")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // No arguments at all is a usage error that prints the short usage line.
    if (words.empty()) return Error(kBadUsage, kUsage);
    const std::string& command = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    if (command == "set") return Set(args);
    if (command == "get") return Get(args);
    if (command == "list") return List(args);
    if (command == "delete") return Delete(args);
    return Error(kBadUsage, "unknown command " + Quoted(command) + "; " + kUsage);
}
