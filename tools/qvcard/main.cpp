// qvcard: inserts and ejects a device's storage cards (host folders seen as folders of the root).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "installation/guard_settings.h"
#include "platform/device.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/scan_cards.h"
#include "platform/text.h"
#include "tool_errors.h"

namespace reg = qv::registry;
namespace files = qv::files;
using qv::text::Utf16ToUtf8;
using qv::text::Utf8ToUtf16;

namespace {

// Exit statuses handed back by every command; success is 0.
constexpr int kFailed = 1;    // the card or the registry said no
constexpr int kBadUsage = 2;  // the command line is wrong

constexpr const char* kHelp = R"(usage:
  qvcard list                   print each card: NAME<tab>HOSTDIR, "<tab>removed" when it is missing
  qvcard insert NAME HOSTDIR    show the absolute host folder HOSTDIR as the folder \NAME
  qvcard insert --scan NAME HOSTDIR
                                the same, for one scan's run: the guard neither watches nor
                                records the card
  qvcard insert [--scan] --next HOSTDIR
                                the same under the first name free of "Storage Card",
                                "Storage Card2", ... as the handheld numbered its cards; prints it
  qvcard eject NAME             take the card out again (its host folder is left as it is)
  qvcard fit-guard              raise the guard's capacity to fit the files of the device and
                                its cards, with room to grow; prints "FILES<tab>CAPACITY"
The device is QV_DEVICE.
)";

using qv::tools::Quoted;

// Returns the code it is given, so each failure path can end with a single return Error(...).
int Error(int code, const std::string& message) {
    return qv::tools::Error("qvcard", code, message);
}

// Registry failures always exit with kFailed, never kBadUsage.
int RegistryError(qv::Status status, const std::string& what) {
    return qv::tools::RegistryError("qvcard", kFailed, status, what);
}

// The registry's own rule: value names compare without regard to case.
bool SameName(std::u16string_view a, std::u16string_view b) {
    // Names of different lengths never match. Case folding covers ASCII letters only, so "storage
    // card" matches "Storage Card" while accented letters must match exactly.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Adds the distance between upper and lower case in ASCII, so 'S' (83) becomes 's' (115).
        const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int List() {
    for (const files::StorageCard& c : files::StorageCards()) {
        std::error_code ec;
        // The error-code overload means a folder that cannot be checked is listed as removed
        // instead of throwing; List itself always exits 0.
        const bool present = std::filesystem::is_directory(c.hostFolder, ec);
        std::printf("%s\t%s%s\n", Utf16ToUtf8(c.name).c_str(), c.hostFolder.c_str(),
                    present ? "" : "\tremoved");
    }
    return 0;
}

// Checks run from cheapest to costliest: malformed arguments give kBadUsage, while a missing
// folder or duplicate name gives kFailed, all before anything is written.
int Insert(const std::string& nameArg, const std::string& hostArg, bool forScan) {
    const std::u16string name = Utf8ToUtf16(nameArg);
    if (!files::IsCardName(name))
        return Error(kBadUsage,
                     "not a card name (empty, or holds a separator): " + Quoted(nameArg));
    const std::filesystem::path host(hostArg);
    if (!host.is_absolute())
        return Error(kBadUsage, "the host folder must be an absolute path: " + Quoted(hostArg));
    std::error_code ec;
    if (!std::filesystem::is_directory(host, ec))
        return Error(kFailed, "no such host folder: " + Quoted(hostArg));
    // The duplicate test folds case as the registry does, so "storage card" cannot go in beside
    // "Storage Card".
    for (const files::StorageCard& c : files::StorageCards())
        if (SameName(c.name, name))
            return Error(kFailed, "a card of that name is already inserted: " + Quoted(nameArg) +
                                      " (" + c.hostFolder + ")");
    // For example, "/mnt/a/../b/" normalises to "/mnt/b/", and the loop then strips the slash to
    // "/mnt/b". The size check keeps "/" itself.
    std::string folder = host.lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Marked before it goes in, so that a running guard never sees it unmarked.
    if (forScan)
        if (qv::Status s = qv::cards::MarkScanCard(name, true); !s)
            return Error(kFailed, "cannot insert " + Quoted(nameArg) + ": " + s.ToString());
    if (qv::Status s = reg::SetString(reg::Hive::LocalMachine, files::kStorageCardsKey, name,
                                      Utf8ToUtf16(folder));
        !s.ok()) {
        // The scan mark set above is withdrawn so that no mark outlives a card that never went in;
        // the registry's exit code is still the one returned.
        const int code = RegistryError(s, "cannot insert " + Quoted(nameArg));
        if (forScan) (void)qv::cards::MarkScanCard(name, false);
        return code;
    }
    return 0;
}

// The handheld's names in the order it gave them to cards as they came: "Storage Card",
// "Storage Card2", "Storage Card3", ...
std::string HandheldCardName(int n) {
    // For example, n = 1 gives "Storage Card" and n = 3 gives "Storage Card3"; there is no
    // "Storage Card1".
    return n == 1 ? "Storage Card" : "Storage Card" + std::to_string(n);
}

// Cards are read once. With "Storage Card" and "Storage Card3" present, n = 2 is free, so gaps are
// filled first. Insert checks names again before writing, and the chosen name is printed only on
// success.
int InsertNext(const std::string& hostArg, bool forScan) {
    const std::vector<files::StorageCard> cards = files::StorageCards();
    // The loop always ends at the first free name, so it has no exit of its own.
    for (int n = 1;; ++n) {
        const std::string name = HandheldCardName(n);
        const bool taken = std::any_of(cards.begin(), cards.end(), [&](const auto& c) {
            return SameName(c.name, Utf8ToUtf16(name));
        });
        if (taken) continue;
        const int code = Insert(name, hostArg, forScan);
        if (code == 0) std::printf("%s\n", name.c_str());
        return code;
    }
}

int Eject(const std::string& nameArg) {
    const std::u16string name = Utf8ToUtf16(nameArg);
    reg::Key key;
    qv::Status s =
        reg::OpenKey(reg::Key::Root(reg::Hive::LocalMachine), files::kStorageCardsKey, key);
    // DeleteValue runs only when the key opened, so s holds whichever step failed. A missing cards
    // key therefore also reports "no such card".
    if (s.ok()) s = reg::DeleteValue(key, name);
    if (s.kind() == qv::Status::Kind::kNotFound)
        return Error(kFailed, "no such card: " + Quoted(nameArg));
    if (!s.ok()) return RegistryError(s, "cannot eject " + Quoted(nameArg));
    // Unmarked once out, so that a card of the same name inserted later is the user's.
    if (qv::Status m = qv::cards::MarkScanCard(name, false); !m)
        return Error(kFailed, "ejected " + Quoted(nameArg) + ", but " + m.ToString());
    return 0;
}

// Regular files beneath a host folder, links not followed: what the guard's walk records there.
uint64_t CountFiles(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    uint64_t count = 0;
    std::error_code ec;
    // Any error ends the walk quietly and returns the count so far; unreadable directories are
    // skipped rather than ending it.
    for (fs::recursive_directory_iterator
             it(folder, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) ++count;
    return count;
}

// Half as many again as there are now, and the default's worth besides: a folder that grows
// goes on being guarded, while memory is taken only as files are recorded.
int FitGuard() {
    // For example, 10,000 files give a wanted capacity of 10,000 + 5,000 + kDefaultGuardCapacity.
    // Scan cards are left out because the guard does not record them.
    uint64_t count = CountFiles(qv::device::FsRoot());
    const std::vector<std::u16string> scanCards = qv::cards::ScanCardNames();
    for (const files::StorageCard& c : files::StorageCards())
        if (!qv::cards::IsScanCard(scanCards, c.name)) count += CountFiles(c.hostFolder);
    const uint64_t wanted = count + count / 2 + qv::installation::kDefaultGuardCapacity;
    // The clamp keeps the narrowing cast to int32_t from overflowing when a huge tree is counted.
    const auto capacity = static_cast<int32_t>(std::min<uint64_t>(wanted, INT32_MAX - 1));
    if (!qv::installation::RaiseGuardCapacity(capacity))
        return Error(kFailed, "cannot set the guard's capacity (is the suite installed?)");
    // Prints the capacity read back from the settings, which is not necessarily the value computed
    // above.
    std::printf("%llu\t%ld\n", static_cast<unsigned long long>(count),
                static_cast<long>(qv::installation::ReadGuardCapacity()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Argument counts must match exactly. The --next forms are tested before the plain ones;
    // otherwise "insert --next DIR" would insert a card named "--next".
    if (args.size() == 1 && args[0] == "list") return List();
    if (args.size() == 3 && args[0] == "insert" && args[1] == "--next")
        return InsertNext(args[2], false);
    if (args.size() == 4 && args[0] == "insert" && args[1] == "--scan" && args[2] == "--next")
        return InsertNext(args[3], true);
    if (args.size() == 3 && args[0] == "insert") return Insert(args[1], args[2], false);
    if (args.size() == 4 && args[0] == "insert" && args[1] == "--scan")
        return Insert(args[2], args[3], true);
    if (args.size() == 2 && args[0] == "eject") return Eject(args[1]);
    if (args.size() == 1 && args[0] == "fit-guard") return FitGuard();
    // Any other command line, including extra arguments, gets this one-line usage and kBadUsage.
    return Error(
        kBadUsage,
        "usage: qvcard list | insert [--scan] NAME|--next HOSTDIR | eject NAME | fit-guard");
}
