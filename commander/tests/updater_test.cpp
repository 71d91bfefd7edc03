// QVUpdater against a real HTTP server on loopback that the test starts: every final state, the
// progress figures while the bytes arrive, stopping and restarting, the record in the registry,
// the four connection attempts and starting the downloaded program.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "installation/updates.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"
#include "qvtest/http_server.h"
#include "updater.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::commander;
using qv::registry::Hive;
using qvtest::HttpServer;

// The updater first asks for this file; the update file is then requested from kFolder plus the
// EXEC name, as the Serve calls below show.
constexpr char kInfo[] = "/downloads/av/updv27/qvmupdi.dat";
constexpr char kFolder[] = "/downloads/av/updv27/";
// Offers an update and names upd27.exe. Its lines end in carriage return and line feed, so the
// parser drops no character.
constexpr char kUpdateInfo[] = "ID=QVUPD-2.7-0005\r\nEXEC=upd27.exe\r\n";

// Byte i is seed + 7·i, wrapping within char, so a body cut short, shifted or mixed with another
// seed's body fails the comparison.
std::string Bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// Counts the entries of /proc/self/task that don't start with '.', which are this process's
// threads; gives 0 if the folder can't be opened.
size_t ThreadCount() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
public:
    // Keeps the old value, if there is one, before changing it; a null `value` removes the
    // variable for the object's lifetime.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // Puts back the saved value, or removes the variable when none was set before.
    ~ScopedEnv() { saved_ ? setenv(name_, saved_->c_str(), 1) : unsetenv(name_); }

private:
    // Only the pointer is kept; every use here passes a string literal.
    const char* name_;
    std::optional<std::string> saved_;
};

// No proxy from the environment unless a test sets one.
class NoProxies {
    // Clears both lower and upper case forms of each proxy variable. As the fixture's first member
    // it is built before the server and updater and destroyed last, so no test inherits a proxy
    // from the shell.
    ScopedEnv a{"http_proxy", nullptr}, b{"https_proxy", nullptr}, c{"all_proxy", nullptr},
        d{"ALL_PROXY", nullptr}, e{"no_proxy", nullptr}, f{"NO_PROXY", nullptr};
};

class Updater : public ::testing::Test {
protected:
    // Points the updates key's server address at the loopback server, creates the download folder
    // on the device, and makes a fresh updater whose download path is that folder.
    void SetUp() override {
        SetString(qv::updates::kServerAddress, server.Address());
        fs::create_directories(dev.Host("\\Updates"));
        Recreate();
    }
    // Recreate keeps exactly one live object in `updater`, so this single Release balances it.
    void TearDown() override { updater->Release(); }

    // Gives an object that has never run Initialize or a download, with its download path set to
    // the device's \Updates folder.
    void Recreate() {
        if (updater) updater->Release();
        updater = new CQVUpdater;
        qv::com::CBstr path(u"\\Updates");
        updater->put_DownloadPath(path.Get());
    }

    // The ASSERT can only end this helper, not the calling test, but the failure is still
    // recorded.
    static void SetString(const char16_t* name, const std::string& value) {
        ASSERT_TRUE(qv::registry::SetString(Hive::CurrentUser, qv::updates::kUpdatesKey, name,
                                            qv::text::Utf8ToUtf16(value))
                        .ok());
    }
    // The first query passes no buffer and learns the size, the second fills it. A missing key or
    // value gives nullopt, so callers can test the result as a bool for existence.
    static std::optional<std::vector<uint8_t>> Value(const char16_t* name) {
        qv::registry::Key key;
        if (!qv::registry::OpenKey(qv::registry::Key::Root(Hive::CurrentUser),
                                   qv::updates::kUpdatesKey, key)
                 .ok())
            return std::nullopt;
        uint32_t type = 0, size = 0;
        if (!qv::registry::QueryValue(key, name, &type, nullptr, &size).ok()) return std::nullopt;
        std::vector<uint8_t> data(size);
        EXPECT_TRUE(qv::registry::QueryValue(key, name, &type, data.data(), &size).ok());
        return data;
    }

    // A getter that fails leaves `s` untouched, so a failure reads as state 0.
    SHORT State() {
        SHORT s = 0;
        updater->get_State(&s);
        return s;
    }
    SHORT Percent() {
        SHORT p = 0;
        updater->get_Percent(&p);
        return p;
    }
    // Calls a BSTR getter through a member pointer, checks that it succeeds, converts the text to
    // UTF-8 and frees the BSTR.
    std::string Text(HRESULT (CQVUpdater::*get)(BSTR*)) {
        BSTR b = nullptr;
        EXPECT_EQ((updater->*get)(&b), S_OK);
        const std::string s = qv::text::Utf16ToUtf8(qv::com::BstrView(b));
        qv::com::SysFreeString(b);
        return s;
    }
    // Polls until the state is final; that state.
    SHORT Finish() {
        SHORT s = 0;
        qvtest::WaitFor(
            [&] {
                s = State();
                // The states the tests treat as final: −1, −3 and anything below it (−4 is no
                // connection), 7 when the offered update is the one last applied, 8 when no update
                // is offered, and 10 when the download finished.
                return s == -1 || s <= -3 || s == 7 || s == 8 || s == 10;
            },
            20'000);
        // After 20 s WaitFor gives up, and the last state read is returned, so a hung download
        // fails the caller's comparison instead of blocking.
        return s;
    }
    SHORT Run() {
        updater->StartOnlineUpdate();
        return Finish();
    }
    // The name goes into the URL path as given, so a name with a space must be passed already
    // encoded, as LineEndingsDecideTheNames does.
    void ServeUpdate(const std::string& name, std::string body) {
        server.Serve(kFolder + name, std::move(body));
    }

    NoProxies noProxies;
    qvtest::TempDevice dev;
    HttpServer server;
    CQVUpdater* updater = nullptr;
};

// One object runs every case in turn, each ending before any update file is requested: the
// identifier decides between 8 and 7, and an empty file or an EXEC name that leaves the folder
// gives −3.
TEST_F(Updater, FinalStatesOfTheInformationFile) {
    struct Case {
        const char* name;
        std::string info;
        SHORT state;
    };
    const Case cases[] = {
        {"identifier NONE", "ID=NONE\r\nEXEC=upd27.exe\r\n", 8},
        {"no identifier", "EXEC=upd27.exe\r\n", 8},
        {"another version", "ID=QVUPD-2.6-0009\r\nEXEC=upd27.exe\r\n", 8},
        {"identifier only in a comment", "# ID=QVUPD-2.7-0009\r\nEXEC=upd27.exe\r\n", 8},
        {"the one last applied", "ID=QVUPD-2.7-0004\r\nEXEC=upd27.exe\r\n", 7},
        {"empty file", "", -3},
        {"up to a parent folder", "ID=QVUPD-2.7-0009\r\nEXEC=../evil.exe\r\n", -3},
        {"the parent folder", "ID=QVUPD-2.7-0009\r\nEXEC=..\r\n", -3},
        {"into a sub-folder", "ID=QVUPD-2.7-0009\r\nEXEC=sub\\evil.exe\r\n", -3},
        {"onto a drive", "ID=QVUPD-2.7-0009\r\nEXEC=C:evil.exe\r\n", -3},
        {"rooted", "ID=QVUPD-2.7-0009\r\nEXEC=\\evil.exe\r\n", -3},
        {"no update file named", "ID=QVUPD-2.7-0009\r\n", -3},
    };
    SetString(qv::updates::kLastUpdateId, "QVUPD-2.7-0004");
    SetString(qv::updates::kLastUpdateTime, "Mar 7, 2003 - 14h:05m");
    // Initialize reads the last applied identifier, which the "the one last applied" case needs to
    // end in 7.
    updater->Initialize();
    for (const auto& c : cases) {
        server.Serve(kInfo, c.info);
        EXPECT_EQ(Run(), c.state) << c.name;
    }
    // Nothing but the information file was asked for, and nothing was written anywhere.
    for (const auto& r : server.Requests()) EXPECT_EQ(r.target, kInfo);
    EXPECT_TRUE(fs::is_empty(dev.Host("\\Updates")));
    EXPECT_FALSE(fs::exists(dev.Host("\\evil.exe")));
    EXPECT_FALSE(Value(qv::updates::kFlagUpdateAvailable));
}

// A missing information file, a missing update file, or an update file shorter than announced:
// each ends in −3 without setting the update flag.
TEST_F(Updater, TransferFailuresEndInMinusThree) {
    struct Case {
        const char* name;
        std::optional<HttpServer::Response> info, update;
    };
    HttpServer::Response short5000;  // announces 5000 bytes, sends 3000 and closes
    short5000.length = 5000;
    short5000.pieces = {{Bytes(3000, 'a')}};
    HttpServer::Response infoFile;
    infoFile.pieces = {{kUpdateInfo}};
    HttpServer::Response missing;
    missing.status = 404;
    missing.pieces = {{"no such file"}};
    const Case cases[] = {
        {"information file missing", missing, std::nullopt},
        {"update file missing", infoFile, missing},
        {"update file cut short", infoFile, short5000},
    };
    // The information file is replaced each round; an update file is served only when the case has
    // one.
    for (const auto& c : cases) {
        server.Serve(kInfo, *c.info);
        if (c.update) server.Serve(std::string(kFolder) + "upd27.exe", *c.update);
        EXPECT_EQ(Run(), -3) << c.name;
        EXPECT_FALSE(Value(qv::updates::kFlagUpdateAvailable)) << c.name;
    }
}

// Servers that would keep the updater for ever, fill the disk or leave a partial file: each ends
// in a final state with words for the user, and the last good download stays whole and recorded.
TEST_F(Updater, BoundedDownloadsKeepTheLastGoodOne) {
    struct Case {
        const char* name;
        HttpServer::Response update;
        SHORT state;
        std::string words;  // in StatusText
    };
    HttpServer::Response trickle;  // 2 bytes a second
    trickle.length = 400;
    for (int i = 0; i < 200; ++i) trickle.pieces.push_back({"ab", 1000});
    HttpServer::Response endless;  // as fast as it goes, no end and no length
    endless.announceLength = false;
    endless.pieces = {{Bytes(65536, 'x')}};
    endless.rounds = 0;
    HttpServer::Response announcedTooMuch;
    announcedTooMuch.length = 50'000'000;
    announcedTooMuch.pieces = {{Bytes(4096, 'y')}};
    HttpServer::Response cutShort;
    cutShort.length = 5000;
    cutShort.pieces = {{Bytes(3000, 'c')}};
    // A redirect away from HTTP, which the updater must refuse rather than follow.
    HttpServer::Response toFile;
    toFile.status = 302;
    toFile.headers = {{"Location", "file:///etc/passwd"}};
    Case cases[] = {
        {"2 bytes a second", trickle, kStateTimedOut, "took longer than 2 s"},
        {"endless stream", endless, kStateTooLarge, "larger than the 1048576 bytes allowed"},
        {"announces too much", announcedTooMuch, kStateTooLarge,
         "(50000000 bytes) is larger than the 1048576 bytes allowed"},
        {"shorter than announced", cutShort, -3, "sent 3000 of the 5000 bytes it announced"},
        {"redirect to file://", toFile, kStateRefused,
         "not HTTP (redirected to file:///etc/passwd)"},
    };
    // Limits of 2 s and 1 MiB; the expected words quote these same numbers. The recorded size of 9
    // matches the 9 bytes of "last good", and every case must leave both unchanged.
    ASSERT_TRUE(qv::registry::SetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                       qv::updates::kDownloadTimeLimit, 2)
                    .ok());
    ASSERT_TRUE(qv::registry::SetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                       qv::updates::kDownloadSizeLimit, 1024 * 1024)
                    .ok());
    ASSERT_TRUE(qv::registry::SetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                       qv::updates::kUpdateFileSize, 9)
                    .ok());
    dev.WriteFile("\\Updates\\upd27.exe", "last good");
    server.Serve(kInfo, kUpdateInfo);
    // After each failure: the old file is whole, no ".part" file is left, the recorded size is
    // still 9 and no update is flagged.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Serve(std::string(kFolder) + "upd27.exe", c.update);
        EXPECT_EQ(Run(), c.state);
        EXPECT_NE(Text(&CQVUpdater::get_StatusText).find(c.words), std::string::npos)
            << Text(&CQVUpdater::get_StatusText);
        EXPECT_EQ(dev.ReadFile("\\Updates\\upd27.exe"), "last good");
        EXPECT_FALSE(fs::exists(dev.Host("\\Updates\\upd27.exe.part")));
        EXPECT_EQ(qv::registry::GetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                         qv::updates::kUpdateFileSize),
                  9u);
        EXPECT_FALSE(Value(qv::updates::kFlagUpdateAvailable));
    }
    // While bytes arrive the final name holds the last good download; a stop leaves no part.
    HttpServer::Response gated;
    // The second piece is held until server.Release(), so the download stays in state 6 while the
    // checks below run.
    gated.pieces = {{Bytes(2048, 'g')}, {Bytes(2048, 'h'), 0, true}};
    server.Serve(std::string(kFolder) + "upd27.exe", gated);
    updater->StartOnlineUpdate();
    ASSERT_TRUE(qvtest::WaitFor([&] { return State() == 6; }, 10'000));
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd27.exe"), "last good");
    // Stopping before the release means the held piece is never read, and no partial file may
    // remain.
    updater->StopOnlineUpdate();
    server.Release();
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd27.exe"), "last good");
    EXPECT_FALSE(fs::exists(dev.Host("\\Updates\\upd27.exe.part")));
    // The deadline also bounds the information file.
    server.Serve(kInfo, trickle);
    EXPECT_EQ(Run(), kStateTimedOut);
    // A good server afterwards replaces the last download in one step.
    server.Serve(kInfo, kUpdateInfo);
    ServeUpdate("upd27.exe", "the new one");
    EXPECT_EQ(Run(), 10);
    EXPECT_EQ(Text(&CQVUpdater::get_StatusText), "The update was downloaded.");
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd27.exe"), "the new one");
    EXPECT_EQ(qv::registry::GetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                     qv::updates::kUpdateFileSize),
              11u);
}

// UpdatePending follows the flag: 0 before the download, 1 after it, and 0 again once
// DiscardPendingUpdate has run; the flag then reads 0 and the rest of the record stays.
TEST_F(Updater, APendingUpdateCanBeDropped) {
    server.Serve(kInfo, kUpdateInfo);
    ServeUpdate("upd27.exe", "pending");
    SHORT pending = -1;
    updater->get_UpdatePending(&pending);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(Run(), 10);
    updater->get_UpdatePending(&pending);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(updater->DiscardPendingUpdate(), S_OK);
    updater->get_UpdatePending(&pending);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(qv::registry::GetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                     qv::updates::kFlagUpdateAvailable),
              0u);
    // The download itself stays, and so does the rest of its record.
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd27.exe"), "pending");
    EXPECT_TRUE(Value(qv::updates::kUpdateExec));
}

TEST_F(Updater, FiveThousandBytesShowTheirProgressAndAreRecorded) {
    const std::string body = Bytes(5000, 'q');
    HttpServer::Response update;
    // The first piece comes after 200 ms; the second and third are each held until a
    // server.Release(), so the figures can be read between them.
    update.pieces = {{body.substr(0, 2048), 200},
                     {body.substr(2048, 2048), 0, true},
                     {body.substr(4096), 0, true}};
    server.Serve(kInfo, kUpdateInfo);
    server.Serve(std::string(kFolder) + "upd27.exe", update);

    EXPECT_EQ(State(), 0);
    EXPECT_EQ(Text(&CQVUpdater::get_LeftDownloadTime), "00h:00m:00s");
    updater->StartOnlineUpdate();
    // 2048 of 5000 bytes is 40 % after truncation. The total shows as 5000 / 1024 = 4.88 KB and
    // the bytes so far as 2048 / 1024 = 2.00 KB.
    ASSERT_TRUE(qvtest::WaitFor([&] { return Percent() == 40; }, 10'000));
    EXPECT_EQ(State(), 6);
    EXPECT_EQ(Text(&CQVUpdater::get_UpdateTotalSize), "4.88 KB");
    EXPECT_EQ(Text(&CQVUpdater::get_UpdateBytesTransfered), "2.00 KB");
    // 200 ms × (5000 ÷ 2048 − 1), too little to show.
    EXPECT_EQ(Text(&CQVUpdater::get_LeftDownloadTime), "00h:00m:00s");
    server.Release();
    // 4096 of 5000 bytes: 81.92 truncates to 81, and 4096 / 1024 = 4.00 KB.
    ASSERT_TRUE(qvtest::WaitFor([&] { return Percent() == 81; }, 10'000));
    EXPECT_EQ(Text(&CQVUpdater::get_UpdateBytesTransfered), "4.00 KB");
    server.Release();
    EXPECT_EQ(Finish(), 10);
    EXPECT_EQ(Percent(), 100);
    EXPECT_EQ(Text(&CQVUpdater::get_UpdateBytesTransfered), "4.88 KB");
    EXPECT_EQ(Text(&CQVUpdater::get_LeftDownloadTime), "00h:00m:00s");
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd27.exe"), body);

    // The ID, EXEC and time strings are each stored as 64 bytes, the fixed size FixedStringData
    // gives.
    const auto exec = Value(qv::updates::kUpdateExec);
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->size(), 64u);
    EXPECT_EQ(qv::registry::StringFromData(exec->data(), exec->size()), u"upd27.exe");
    const auto id = Value(qv::updates::kUpdateId);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(qv::registry::StringFromData(id->data(), id->size()), u"QVUPD-2.7-0005");
    const auto when = Value(qv::updates::kUpdateTime);
    ASSERT_TRUE(when);
    EXPECT_EQ(when->size(), 64u);
    const std::string whenText =
        qv::text::Utf16ToUtf8(qv::registry::StringFromData(when->data(), when->size()));
    // The time is the moment of the download in the UpdateTimeText format: day without a leading
    // zero, 24-hour time.
    EXPECT_TRUE(std::regex_match(
        whenText, std::regex(R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9]\d?, )"
                             R"(\d{4} - ([01]\d|2[0-3])h:[0-5]\dm)")))
        << whenText;
    EXPECT_EQ(qv::registry::GetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                     qv::updates::kUpdateFileSize),
              5000u);
    EXPECT_EQ(qv::registry::GetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                     qv::updates::kFlagUpdateAvailable),
              1u);
}

// 100 × 2048 = 204,800 bytes announced; 300 ms × (100 − 1) gives about 29.7 s. The 20 to 600 s
// bounds allow for timing, and 2048 of 204,800 is 1 %, with 204,800 / 1024 = 200.00 KB.
TEST_F(Updater, FirstBlockTimeGivesTheEstimate) {
    // 100 blocks announced; the first takes at least 300 ms, so 99 more take about 30 s.
    HttpServer::Response update;
    update.length = 2048 * 100;
    update.pieces = {{Bytes(2048, 'e'), 300}, {Bytes(2048, 'f'), 0, true}};
    server.Serve(kInfo, kUpdateInfo);
    server.Serve(std::string(kFolder) + "upd27.exe", update);
    updater->StartOnlineUpdate();
    ASSERT_TRUE(qvtest::WaitFor([&] { return State() == 6; }, 10'000));
    std::smatch m;
    const std::string left = Text(&CQVUpdater::get_LeftDownloadTime);
    ASSERT_TRUE(std::regex_match(left, m, std::regex(R"(00h:(\d\d)m:(\d\d)s)"))) << left;
    const int seconds = std::stoi(m[1]) * 60 + std::stoi(m[2]);
    // The first read starts a little after the server's pause began.
    EXPECT_GE(seconds, 20);
    EXPECT_LE(seconds, 600);
    EXPECT_EQ(Text(&CQVUpdater::get_UpdateTotalSize), "200.00 KB");
    EXPECT_EQ(Percent(), 1);
    updater->StopOnlineUpdate();
    server.Release();
}

// With no announced length the percent, total and time left stay zero while bytes arrive; only the
// bytes transferred grow, and the percent becomes 100 at the end.
TEST_F(Updater, NoAnnouncedLengthShowsNothingUntilTheEnd) {
    const std::string body = Bytes(6000, 'n');
    HttpServer::Response update;
    update.announceLength = false;
    update.pieces = {{body.substr(0, 2048), 100}, {body.substr(2048), 0, true}};
    server.Serve(kInfo, kUpdateInfo);
    server.Serve(std::string(kFolder) + "upd27.exe", update);
    updater->StartOnlineUpdate();
    ASSERT_TRUE(qvtest::WaitFor([&] { return State() == 6; }, 10'000));
    EXPECT_EQ(Percent(), 0);
    EXPECT_EQ(Text(&CQVUpdater::get_LeftDownloadTime), "00h:00m:00s");
    EXPECT_EQ(Text(&CQVUpdater::get_UpdateTotalSize), "0.00 KB");
    EXPECT_EQ(Text(&CQVUpdater::get_UpdateBytesTransfered), "2.00 KB");
    server.Release();
    EXPECT_EQ(Finish(), 10);
    EXPECT_EQ(Percent(), 100);
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd27.exe"), body);
    EXPECT_EQ(qv::registry::GetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                     qv::updates::kUpdateFileSize),
              6000u);
}

// With bare line feeds, "0042x" loses its x and "upd42.exeX" its X, so the names are the ones
// meant. With CR LF the name with a space is requested as %20 and saved with the space.
TEST_F(Updater, LineEndingsDecideTheNames) {
    // A bare line feed costs each line its last character; carriage return and line feed do not.
    server.Serve(kInfo, "ID=QVUPD-2.7-0042x\nEXEC=upd42.exeX\n");
    ServeUpdate("upd42.exe", "bare");
    EXPECT_EQ(Run(), 10);
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd42.exe"), "bare");
    const auto id = Value(qv::updates::kUpdateId);
    ASSERT_TRUE(id);
    EXPECT_EQ(qv::registry::StringFromData(id->data(), id->size()), u"QVUPD-2.7-0042");

    server.Serve(kInfo, "ID=QVUPD-2.7-0043\r\nEXEC=upd 43.exe\r\n");
    ServeUpdate("upd%2043.exe", "crlf");
    EXPECT_EQ(Run(), 10);
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd 43.exe"), "crlf");
}

// ID=NONE ends after the single request, so its headers are the only ones to check; the server's
// header names are looked up in lower case.
TEST_F(Updater, AsksTheServerAsThePlatformClientDoes) {
    server.Serve(kInfo, "ID=NONE\r\n");
    EXPECT_EQ(Run(), 8);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Quorvantis Online Update");
    EXPECT_EQ(requests[0].headers.at("pragma"), "no-cache");
}

// The state is 0 as soon as StopOnlineUpdate returns. Once the held piece is released, the thread
// count falls back to its earlier value, so no download thread outlives the stop, and the same
// object can download again.
TEST_F(Updater, StopEndsASlowDownloadAndARestartWorks) {
    HttpServer::Response slow;
    slow.pieces = {{Bytes(2048, 's')}, {Bytes(2048, 't'), 0, true}};
    server.Serve(kInfo, kUpdateInfo);
    server.Serve(std::string(kFolder) + "upd27.exe", slow);
    const size_t threadsBefore = ThreadCount();

    updater->StartOnlineUpdate();
    ASSERT_TRUE(qvtest::WaitFor([&] { return State() == 6; }, 10'000));
    updater->StopOnlineUpdate();
    EXPECT_EQ(State(), 0);
    // The stalled piece may go now: nobody takes it, and the server's side of it ends.
    server.Release();
    EXPECT_TRUE(qvtest::WaitFor([&] { return ThreadCount() == threadsBefore; }, 5000))
        << ThreadCount() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(State(), 0);
    EXPECT_FALSE(Value(qv::updates::kFlagUpdateAvailable));

    const std::string body = Bytes(3000, 'r');
    ServeUpdate("upd27.exe", body);
    EXPECT_EQ(Run(), 10);
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd27.exe"), body);
}

// A Start while a download is in state 6 finishes with the new body. The final Release frees the
// held piece of the first response.
TEST_F(Updater, ASecondStartReplacesARunningDownload) {
    HttpServer::Response slow;
    slow.pieces = {{Bytes(2048, 's')}, {Bytes(2048, 't'), 0, true}};
    server.Serve(kInfo, kUpdateInfo);
    server.Serve(std::string(kFolder) + "upd27.exe", slow);
    updater->StartOnlineUpdate();
    ASSERT_TRUE(qvtest::WaitFor([&] { return State() == 6; }, 10'000));

    const std::string body = Bytes(4000, 'w');
    ServeUpdate("upd27.exe", body);
    EXPECT_EQ(Run(), 10);
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd27.exe"), body);
    server.Release();
}

// The key is deleted while a piece is held. The download still ends in 10, and the key is still
// absent afterwards, so recording the result must not create it.
TEST_F(Updater, TheUpdatesKeyIsNeverCreated) {
    // The key goes while the download runs: it completes, and nothing is recorded anywhere.
    HttpServer::Response update;
    update.pieces = {{Bytes(2048, 'k')}, {Bytes(100, 'l'), 0, true}};
    server.Serve(kInfo, kUpdateInfo);
    server.Serve(std::string(kFolder) + "upd27.exe", update);
    updater->StartOnlineUpdate();
    ASSERT_TRUE(qvtest::WaitFor([&] { return State() == 6; }, 10'000));
    ASSERT_TRUE(qv::registry::DeleteKey(qv::registry::Key::Root(Hive::CurrentUser),
                                        qv::updates::kUpdatesKey)
                    .ok());
    server.Release();
    EXPECT_EQ(Finish(), 10);
    qv::registry::Key key;
    EXPECT_EQ(qv::registry::OpenKey(qv::registry::Key::Root(Hive::CurrentUser),
                                    qv::updates::kUpdatesKey, key)
                  .kind(),
              qv::Status::Kind::kNotFound);
}

// Nothing listens on the free port, so every attempt fails and the run ends in −4 without any
// request reaching the server.
TEST_F(Updater, NoConnectionAfterFourAttempts) {
    const int closed = qvtest::FreePort();
    SetString(qv::updates::kServerAddress, "http://127.0.0.1:" + std::to_string(closed));
    EXPECT_EQ(Run(), -4);
    EXPECT_EQ(server.Requests().size(), 0u);
}

// A request sent through a proxy carries the absolute URL, so a target of address + kInfo shows
// that http_proxy was used.
TEST_F(Updater, TheSecondAttemptTakesTheEnvironmentsProxy) {
    // The direct attempt cannot reach the closed port; the preconfigured one goes through the
    // proxy that the environment names, which is this server.
    const int closed = qvtest::FreePort();
    const std::string address = "http://127.0.0.1:" + std::to_string(closed);
    SetString(qv::updates::kServerAddress, address);
    ScopedEnv proxy("http_proxy", server.Address().c_str());
    server.Serve(kInfo, "ID=NONE\r\n");
    EXPECT_EQ(Run(), 8);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, address + kInfo);
}

// NoProxies leaves no proxy in the environment, so only the proxy address stored under the updates
// key can reach the server. Its first request also carries the absolute URL of the closed address.
TEST_F(Updater, TheFourthAttemptTakesTheNamedProxy) {
    const int closed = qvtest::FreePort();
    const std::string address = "http://127.0.0.1:" + std::to_string(closed);
    SetString(qv::updates::kServerAddress, address);
    SetString(qv::updates::kProxyAddress, server.Address());
    server.Serve(kInfo, kUpdateInfo);
    ServeUpdate("upd27.exe", "through the proxy");
    EXPECT_EQ(Run(), 10);
    EXPECT_EQ(dev.ReadFile("\\Updates\\upd27.exe"), "through the proxy");
    ASSERT_GE(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[0].target, address + kInfo);
}

// Before Initialize, or with no LastUpdateID value, the texts are empty and the size is "0.00".
// Stored empty strings read as "(none)", and 5000 bytes read as 4.88.
TEST_F(Updater, InitializeReadsTheLastUpdate) {
    // Before Initialize, and with no key at all, nothing is known.
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateID), "");
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateTime), "");
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateSize), "0.00");

    SetString(qv::updates::kLastUpdateId, "");
    SetString(qv::updates::kLastUpdateTime, "");
    updater->Initialize();
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateID), "(none)");
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateTime), "(none)");

    SetString(qv::updates::kLastUpdateId, "QVUPD-2.7-0004");
    SetString(qv::updates::kLastUpdateTime, "Mar 7, 2003 - 14h:05m");
    ASSERT_TRUE(qv::registry::SetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                       qv::updates::kLastUpdateFileSize, 5000)
                    .ok());
    updater->Initialize();
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateID), "QVUPD-2.7-0004");
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateTime), "Mar 7, 2003 - 14h:05m");
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateSize), "4.88");

    // Without "LastUpdateID" nothing further is read.
    Recreate();
    qv::registry::Key key;
    EXPECT_TRUE(qv::registry::OpenKey(qv::registry::Key::Root(Hive::CurrentUser),
                                      qv::updates::kUpdatesKey, key)
                    .ok());
    EXPECT_TRUE(qv::registry::DeleteValue(key, qv::updates::kLastUpdateId).ok());
    updater->Initialize();
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateID), "");
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateTime), "");
    EXPECT_EQ(Text(&CQVUpdater::get_LastUpdateSize), "0.00");
}

TEST_F(Updater, ApplyUpdatesNowStartsTheDownloadedProgram) {
    // An object that read no information file starts nothing.
    updater->ApplyUpdatesNow();

    // The update program tells how it was started.
    const std::string program =
        "#!/bin/sh\nprintf 'argc=%s\\nline=%s\\n' \"$#\" \"$1\" > \"$QV_DEVICE/fs/child.txt\"\n";
    server.Serve(kInfo, kUpdateInfo);
    ServeUpdate("upd27.exe", program);
    EXPECT_EQ(Run(), 10);
    // The script writes to the device's child.txt, so its absence shows that neither the earlier
    // call nor the download started anything.
    EXPECT_FALSE(fs::exists(dev.Host("\\child.txt")));  // nothing was started before
    updater->ApplyUpdatesNow();
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return dev.ReadFile("\\child.txt").find("line=-nlav8248\n") != std::string::npos; },
        10'000));
    // Exactly one argument is passed, the fixed switch the test expects.
    EXPECT_EQ(dev.ReadFile("\\child.txt"), "argc=1\nline=-nlav8248\n");
}

}  // namespace

namespace {

// A Lua script for the script host. Each put(...) becomes a "name=value" line of result.txt, and
// the loop polls every 20 ms, up to 1000 times, for a final state. The defaults line expects the
// download path "\".
const std::string kScript =
    std::string(qvtest::kScriptPrelude) + R"(local u = CreateObject("QVCommander.QVUpdater")
put("defaults", u.State .. "|" .. u.DownloadPath .. "|" .. u.LeftDownloadTime)
u.DownloadPath = "\\Updates"
u:Initialize()
put("last", u.LastUpdateID .. "|" .. u.LastUpdateTime .. "|" .. u.LastUpdateSize)
u:StartOnlineUpdate()
local polls = 0
repeat
  Sleep(20)
  polls = polls + 1
  local s = u.State
until s == 10 or s == 7 or s == 8 or s < 0 or polls > 1000
put("end", u.State .. "|" .. u.Percent .. "|" .. u.UpdateTotalSize .. "|" ..
    u.UpdateBytesTransfered .. "|" .. u.LeftDownloadTime)
u:ApplyUpdatesNow()
out:close()
)";

// The whole flow through CreateObject: the library is registered first, and the served body is a
// 50-byte shell script padded with '#' to 5000 bytes, which is the 4.88 KB in the expected output.
// The stored size of 2048 shows as "2.00".
TEST(UpdaterScript, ADownloadDrivenByTheScriptHost) {
    NoProxies noProxies;
    qvtest::TempDevice dev;
    HttpServer server;
    const qvtest::Outcome reg = qvtest::RegisterLibrary(dev, "QVCommander.so");
    ASSERT_EQ(reg.status, 0) << reg.err;
    fs::create_directories(dev.Host("\\Updates"));
    ASSERT_TRUE(qv::registry::SetString(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                        qv::updates::kServerAddress,
                                        qv::text::Utf8ToUtf16(server.Address()))
                    .ok());
    EXPECT_TRUE(qv::registry::SetString(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                        qv::updates::kLastUpdateId, u"QVUPD-2.7-0001")
                    .ok());
    EXPECT_TRUE(qv::registry::SetString(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                        qv::updates::kLastUpdateTime, u"Mar 7, 2003 - 14h:05m")
                    .ok());
    EXPECT_TRUE(qv::registry::SetDword(Hive::CurrentUser, qv::updates::kUpdatesKey,
                                       qv::updates::kLastUpdateFileSize, 2048)
                    .ok());
    server.Serve(kInfo, kUpdateInfo);
    server.Serve(
        std::string(kFolder) + "upd27.exe",
        "#!/bin/sh\necho \"$1\" > \"$QV_DEVICE/fs/applied.txt\"\n" + std::string(5000 - 50, '#'));

    qvtest::RunScript(dev, "update.lua", kScript);
    // A failed script run is recorded as a failure, so the result file is read only when the run
    // succeeded.
    ASSERT_FALSE(HasFailure());
    std::ifstream in(dev.Root() / "result.txt");
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(),
              "defaults=0|\\|00h:00m:00s\n"
              "last=QVUPD-2.7-0001|Mar 7, 2003 - 14h:05m|2.00\n"
              "end=10|100|4.88 KB|4.88 KB|00h:00m:00s\n");
    // ApplyUpdatesNow, the script's last call, starts the downloaded script, which writes its one
    // argument to applied.txt.
    EXPECT_TRUE(
        qvtest::WaitFor([&] { return dev.ReadFile("\\applied.txt") == "-nlav8248\n"; }, 10'000));
}

}  // namespace
