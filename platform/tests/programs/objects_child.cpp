// A child for named-object tests. Its command line is one of
//   wait NAME MS|infinite      exit 0 signalled, 1 timed out, 2 no such event
//   set NAME                   exit 0, or 2 when there is no such event
//   hold NAME event|auto-event|block:SIZE|mapping:SIZE:DEVICEPATH [HEX]
//                              create, write HEX at the start of a block or mapping, report
//                              "created" or "existed" in \held-NAME.txt, then stay until killed
//   read NAME                  a block's or mapping's bytes in hex into \read-NAME.txt; exit 2
//                              when there is none
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

using namespace qv::objects;

// Written under a temporary name first, so a test never reads half a report.
void Report(const std::string& file, const std::string& content) {
    const auto path = qv::device::FsRoot() / file;
    const auto tmp = qv::device::FsRoot() / (file + ".tmp");
    std::ofstream(tmp) << content;
    std::filesystem::rename(tmp, path);
}

std::string Hex(const uint8_t* data, size_t size) {
    std::string out;
    char byte[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
    }
    return out;
}

qv::Result<Section> Create(const std::u16string& name, const std::string& kind, bool* existed) {
    if (kind.rfind("block:", 0) == 0)
        return Section::CreateBlock(name, std::stoull(kind.substr(6)), existed);
    const size_t colon = kind.find(':', 8);
    return Section::CreateFileMapping(qv::text::Utf8ToUtf16(kind.substr(colon + 1)), name,
                                      std::stoull(kind.substr(8, colon - 8)), existed);
}

int Hold(const std::string& nameUtf8, const std::string& kind, const std::string& hex) {
    const std::u16string name = qv::text::Utf8ToUtf16(nameUtf8);
    bool existed = false;
    Event event;
    Section section;
    View view;
    if (kind == "event" || kind == "auto-event") {
        qv::Result<Event> made = Event::Create(name, kind == "event", false, &existed);
        if (!made) return 3;
        event = std::move(made).value();
    } else {
        qv::Result<Section> made = Create(name, kind, &existed);
        if (!made) return 3;
        section = std::move(made).value();
        qv::Result<View> mapped = section.MapView();
        if (!mapped) return 3;
        view = std::move(mapped).value();
        for (size_t i = 0; i + 1 < hex.size() && i / 2 < view.Size(); i += 2)
            view.Data()[i / 2] = static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    Report("held-" + nameUtf8 + ".txt", existed ? "existed" : "created");
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    std::istringstream line(qv::text::Utf16ToUtf8(qv::process::CommandLine(argc, argv)));
    std::vector<std::string> words;
    for (std::string w; line >> w;) words.push_back(w);
    if (words.size() < 2) return 64;
    const std::string& command = words[0];
    const std::u16string name = qv::text::Utf8ToUtf16(words[1]);
    if (command == "wait" && words.size() == 3) {
        const qv::Result<Event> e = Event::Open(name);
        if (!e) return 2;
        const uint32_t ms = words[2] == "infinite" ? kInfinite : std::stoul(words[2]);
        return e->Wait(ms) == WaitResult::Signaled ? 0 : 1;
    }
    if (command == "set") {
        const qv::Result<Event> e = Event::Open(name);
        return e && e->Set() ? 0 : 2;
    }
    if (command == "hold" && words.size() >= 3)
        return Hold(words[1], words[2], words.size() > 3 ? words[3] : "");
    if (command == "read") {
        const qv::Result<Section> s = Section::Open(name);
        if (!s) return 2;
        const qv::Result<View> v = s->MapView();
        if (!v) return 2;
        Report("read-" + words[1] + ".txt", Hex(v->Data(), v->Size()));
        return 0;
    }
    return 64;
}
