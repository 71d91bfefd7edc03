// qvobj: a device's named objects, for tests and for people looking at a running suite.
//   qvobj list                                   one line per object: name, kind, state or size
//   qvobj set NAME                               signal an existing event
//   qvobj wait NAME MS|infinite                  exit 0 when signalled, 1 on time-out
//   qvobj hold NAME event|auto-event|block:SIZE  create, say "created" or "existed", hold until
//                                                killed
//   qvobj read NAME                              a block's (or mapping's) bytes in hex
// Errors are one line on standard error and exit status 2.
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/objects.h"
#include "platform/text.h"

namespace {

using namespace qv::objects;

// Status 2 is shared by every error and by usage mistakes, which keeps it apart from `wait`'s
// status 1 for a time-out.
constexpr int kError = 2;
constexpr const char* kUsage =
    "usage: qvobj list | set NAME | wait NAME MS|infinite | "
    "hold NAME event|auto-event|block:SIZE | read NAME";

// Writes one "qvobj: ..." line to standard error and returns kError, so each command can end with
// `return Error(...)`.
int Error(const std::string& message) {
    std::fprintf(stderr, "qvobj: %s\n", message.c_str());
    return kError;
}

int Usage() {
    std::fprintf(stderr, "%s\n", kUsage);
    return kError;
}

// Only a whole string of decimal digits that fits in 32 bits is accepted. "42" gives 42, while "",
// "12x", "-1", "+5" and "4294967296" all give nullopt.
std::optional<uint32_t> ParseNumber(std::string_view s) {
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Why a call on NAME failed, in words.
std::string Why(const std::string& name, const std::string& what, const qv::Status& failure) {
    // The errno-style code picks the wording. ENOENT for "x" gives `no event named "x"`, EBADF
    // gives `"x" is another kind of object, not an event`, and any other code falls back to
    // strerror.
    const int error = failure.code();
    const char* article = what == "event" ? "an " : "a ";
    if (error == ENOENT) return "no " + what + " named \"" + name + "\"";
    if (error == EBADF) return "\"" + name + "\" is another kind of object, not " + article + what;
    return "\"" + name + "\": " + std::strerror(error);
}

// Events are split by reset mode into the same two words `hold` accepts. Any kind other than Event
// or Block is reported as a mapping.
const char* KindWord(const ObjectInfo& o) {
    switch (o.kind) {
        case Kind::Event:
            return o.manualReset ? "event" : "auto-event";
        case Kind::Block:
            return "block";
        default:
            return "mapping";
    }
}

// Prints one tab-separated line per object. The third field is "set"/"clear" for events and the
// size for everything else, and mappings add their device path as a fourth field.
int ListObjects() {
    const qv::Result<std::vector<ObjectInfo>> objects = qv::objects::List();
    if (!objects) return Error(objects.status().ToString());
    for (const auto& o : *objects) {
        const std::string name = qv::text::Utf16ToUtf8(o.name);
        if (o.kind == Kind::Event)
            std::printf("%s\t%s\t%s\n", name.c_str(), KindWord(o), o.signaled ? "set" : "clear");
        else if (o.kind == Kind::Block)
            std::printf("%s\t%s\t%llu\n", name.c_str(), KindWord(o),
                        static_cast<unsigned long long>(o.size));
        else
            std::printf("%s\t%s\t%llu\t%s\n", name.c_str(), KindWord(o),
                        static_cast<unsigned long long>(o.size),
                        qv::text::Utf16ToUtf8(o.devicePath).c_str());
    }
    return 0;
}

int Set(const std::string& name) {
    // Opens an existing event only, so `set` on an unknown name fails with ENOENT and creates
    // nothing.
    const qv::Result<Event> e = Event::Open(qv::text::Utf8ToUtf16(name));
    if (!e) return Error(Why(name, "event", e.status()));
    if (const qv::Status s = e->Set(); !s) return Error(Why(name, "event", s));
    return 0;
}

int Wait(const std::string& name, const std::string& ms) {
    // "infinite" becomes kInfinite. Anything that is neither that word nor a plain decimal count
    // of milliseconds is a usage error.
    const auto timeout = ms == "infinite" ? std::optional<uint32_t>(kInfinite) : ParseNumber(ms);
    if (!timeout) return Usage();
    const qv::Result<Event> e = Event::Open(qv::text::Utf8ToUtf16(name));
    if (!e) return Error(Why(name, "event", e.status()));
    const qv::Result<WaitResult> waited = e->Wait(*timeout);
    if (!waited) return Error(Why(name, "event", waited.status()));
    // Any wait result other than Signaled counts as the time-out case and gives status 1.
    return *waited == WaitResult::Signaled ? 0 : 1;
}

int Hold(const std::string& name, const std::string& kind) {
    // Taken before the object exists, so a kill at any moment after still ends in a release.
    sigset_t ends;
    sigemptyset(&ends);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ends, s);
    // A blocked signal stays pending instead of ending the process by its default action. The
    // sigwait below then takes it, Hold returns normally, and the held Result objects are
    // destroyed on the way out.
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);

    const std::u16string wide = qv::text::Utf8ToUtf16(name);
    bool existed = false;
    // Held until the process ends.
    qv::Result<Event> event = qv::Status(EINVAL, "none");
    qv::Result<Section> block = qv::Status(EINVAL, "none");
    if (kind == "event" || kind == "auto-event") {
        // The word "event" asks for manual reset and "auto-event" for automatic reset. `existed`
        // tells whether the name was already in use.
        event = Event::Create(wide, kind == "event", false, &existed);
        if (!event) return Error(Why(name, "event", event.status()));
    } else if (kind.rfind("block:", 0) == 0) {
        // The first 6 characters, "block:", are dropped, so "block:4096" gives 4096. Both "block:"
        // and "block:0" are usage errors.
        const auto size = ParseNumber(std::string_view(kind).substr(6));
        if (!size || *size == 0) return Usage();
        block = Section::CreateBlock(wide, *size, &existed);
        if (!block) return Error(Why(name, "block", block.status()));
    } else {
        return Usage();
    }
    // The line is flushed because the process then blocks. A script reading through a pipe would
    // otherwise not see it until the process ended.
    std::printf("%s\n", existed ? "existed" : "created");
    std::fflush(stdout);
    int signal = 0;
    // Returns when any of the three signals arrives; which one it was is not used.
    sigwait(&ends, &signal);
    return 0;
}

int Read(const std::string& name) {
    // Failure messages say "block" even when the object opened is a mapping.
    const qv::Result<Section> s = Section::Open(qv::text::Utf8ToUtf16(name));
    if (!s) return Error(Why(name, "block", s.status()));
    const qv::Result<View> mapped = s->MapView();
    if (!mapped) return Error(Why(name, "block", mapped.status()));
    const View& v = *mapped;
    // Each byte is printed as two lowercase hex digits with no separators, so bytes 0x0a 0xff
    // print "0aff". An empty view prints just the newline.
    for (size_t i = 0; i < v.Size(); ++i) std::printf("%02x", v.Data()[i]);
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each command needs its exact argument count; an extra or missing argument falls through to
    // Usage.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "list" && argc == 2) return ListObjects();
    if (command == "set" && argc == 3) return Set(argv[2]);
    if (command == "wait" && argc == 4) return Wait(argv[2], argv[3]);
    if (command == "hold" && argc == 4) return Hold(argv[2], argv[3]);
    if (command == "read" && argc == 3) return Read(argv[2]);
    return Usage();
}
