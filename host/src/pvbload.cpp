// pvbload, the script host: runs the Lua script its command line names, with the late-bound
// automation bindings. Exit status: the integer the script's main chunk returns (`return 3`), else
// 0 when it ran to its end; 1 when it failed, 2 for a call without a script.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "automation/client.h"
#include "host/script_host.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace {

struct Invocation {
    std::string script;  // as given: a device path when it starts with a backslash
    std::vector<std::string> args;
};

std::string HostPathOf(const std::string& script) {
    // A device script is the file its path leads to beneath the device root; none outside it.
    if (!script.empty() && script[0] == '\\')
        return qv::files::HostPathBeneath(qv::text::Utf8ToUtf16(script)).value_or("");
    return script;
}

bool IsFile(const std::string& script) {
    return qv::hostpath::IsRegularFile(HostPathOf(script));
}

std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// A loader passes the whole command line as one argument, and a script path may hold blanks
// ("\Program Files\...\QuorvantisMobile.vb"): the longest leading part that names a file is the
// script, the words after it are its arguments. A person typing separate words gives them apart.
Invocation Parse(int argc, char** argv) {
    Invocation inv;
    if (argc > 2) {
        inv.script = argv[1];
        inv.args.assign(argv + 2, argv + argc);
        return inv;
    }
    const std::string line = argv[1];
    for (size_t end = line.size(); end != std::string::npos && end > 0;
         end = line.rfind(' ', end - 1)) {
        const std::string candidate = line.substr(0, end);
        if (IsFile(candidate)) {
            inv.script = candidate;
            inv.args = SplitWords(line.substr(end));
            return inv;
        }
    }
    inv.script = line;
    return inv;
}

}  // namespace

constexpr const char* kUsage =
    "usage: pvbload SCRIPT [ARGUMENTS...]\n"
    "Runs a Lua script that drives the suite's automation objects. SCRIPT is a device path when\n"
    "it starts with a backslash, else a host path; the ARGUMENTS reach the script as arg.\n";

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const Invocation inv = Parse(argc, argv);
    std::string error;
    int status = 0;
    const bool ok =
        qv::host::RunScriptFile(HostPathOf(inv.script), inv.script, inv.args, &error, &status);
    qv::com::CoFreeUnusedLibraries();
    if (!ok) {
        std::fprintf(stderr, "pvbload: %s\n", error.c_str());
        qv::ui::MessageBox(0, qv::text::Utf8ToUtf16(error), u"pvbload",
                           qv::ui::MB_OK | qv::ui::MB_ICONSTOP);
        return 1;
    }
    return status;
}
