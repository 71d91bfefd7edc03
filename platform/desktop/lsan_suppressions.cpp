// Fontconfig, which Qt loads to draw text, keeps a cache for the life of the process and never
// frees it; so does libdbus for the session bus connection Qt keeps open to the notification
// service. LeakSanitizer of the sanitizer builds is told so, and nothing else.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
