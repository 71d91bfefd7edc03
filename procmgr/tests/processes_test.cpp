// The task manager's objects driven directly, against real child processes: what a refresh lists
// for them (identifiers, parents, threads, modules), Kill, the collections' indexes and limits.
#include "processes_fixture.h"

namespace {

using namespace procmgr_test;

// Drives a fresh CProcesses collection against child processes of the qvtest_threads program, each
// started with a line that gives its thread count, and checks what Refresh lists for them. Most
// tests first call WaitListed, which refreshes until the child shows with the expected thread
// count. They then read the IProcess item and its Threads and Modules collections through the
// fixture's Text, Number and As helpers. Kill is tried on a live child, on one ended but not yet
// reaped, on another user's process, and on the first process and the test's own. Further checks
// cover bad indexes in all three collections, the eighty-thread cap of Threads, and a second
// refresh reusing item objects.
TEST_F(Processes, EmptyUntilTheFirstRefresh) {
    EXPECT_EQ(Count(), 0);
    // Seeded with a number so the checks below can show that a failing call leaves the caller's
    // variant untouched instead of clearing it.
    CVariant item = CVariant::Long(77);
    EXPECT_EQ(list->Process(0, &item), E_INVALIDARG);
    EXPECT_EQ(item.vt, VT_I4);
    EXPECT_EQ(item.lVal, 77);
}

TEST_F(Processes, ListsAChildWithItsIdentifiersAndThreads) {
    auto& child = Start("3");
    CRef<IProcess> p = WaitListed(child.Pid(), 3);
    ASSERT_TRUE(p) << "child " << child.Pid() << " not listed with three threads";
    EXPECT_EQ(Text<IProcess>(p.Get(), &IProcess::get_Name), u"qvtest_threads");
    EXPECT_EQ(Text<IProcess>(p.Get(), &IProcess::get_HexPID), Hex(child.Pid()));
    // The fixture starts the children itself, so the parent is this test's process, given in the
    // same eight-digit hex form as HexPID.
    EXPECT_EQ(Text<IProcess>(p.Get(), &IProcess::get_Parent), Hex(::getpid()));
    // Hex pads to eight digits, so even a small identifier such as 0x1A3 reads 000001A3.
    EXPECT_EQ(Text<IProcess>(p.Get(), &IProcess::get_HexPID).size(), 8u);
    EXPECT_EQ(Number<IProcess>(p.Get(), &IProcess::get_IsWindow), 0);

    CVariant v;
    ASSERT_EQ(p->Threads(&v), S_OK);
    CRef<IThreads> threads = As<IThreads>(v, IID_IThreads);
    ASSERT_TRUE(threads);
    // Under ThreadSanitizer a process with more than one thread has one more, so the three threads
    // asked for count as four there.
    const LONG count = WithRuntime(3);
    ASSERT_EQ(Number<IThreads>(threads.Get(), &IThreads::get_Count), count);
    // A thread's priority is the kernel's: 20 for the nice value 0, which the child inherits.
    const LONG priority = 20 + ::getpriority(PRIO_PROCESS, 0);
    // Collects the identifiers so the size check after the loop can show that every listed thread
    // is a different one.
    std::set<LONG> tids;
    for (LONG i = 0; i < count; ++i) {
        CVariant t;
        ASSERT_EQ(threads->Thread(i, &t), S_OK);
        CRef<IThread> thread = As<IThread>(t, IID_IThread);
        ASSERT_TRUE(thread);
        const LONG tid = Number<IThread>(thread.Get(), &IThread::get_TID);
        tids.insert(tid);
        EXPECT_EQ(Text<IThread>(thread.Get(), &IThread::get_HexTID), Hex(tid));
        EXPECT_EQ(Text<IThread>(thread.Get(), &IThread::get_CurrentProcess), u"qvtest_threads");
        EXPECT_EQ(Number<IThread>(thread.Get(), &IThread::get_Priority), priority);
        EXPECT_EQ(Text<IThread>(thread.Get(), &IThread::get_AccessKey), Hex(::geteuid()));
    }
    EXPECT_EQ(tids.size(), static_cast<size_t>(count));
    EXPECT_TRUE(tids.count(child.Pid())) << "the main thread has the process's identifier";
}

// Checks the program's own module and the C library's against /proc/<pid>/maps of the same child:
// name, inode, address range and counts.
TEST_F(Processes, ListsTheProgramAndTheCLibraryAsModules) {
    auto& child = Start("1");
    CRef<IProcess> p = WaitListed(child.Pid(), 1);
    ASSERT_TRUE(p);
    CVariant v;
    ASSERT_EQ(p->Modules(&v), S_OK);
    CRef<IModules> modules = As<IModules>(v, IID_IModules);
    ASSERT_TRUE(modules);
    const LONG count = Number<IModules>(modules.Get(), &IModules::get_Count);
    ASSERT_GE(count, 2);

    // The truth, from the child's own mappings: each file's lowest and highest address.
    struct Extent {
        unsigned long long low = ~0ull, high = 0;
    };
    std::map<std::string, Extent> extents;
    // Each line of maps starts with "low-high" in hex and, for a mapped file, ends with its path,
    // the only part holding a slash; lines without one, such as the stack or anonymous memory, are
    // skipped.
    std::ifstream maps("/proc/" + std::to_string(child.Pid()) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        unsigned long long low = 0, high = 0;
        std::sscanf(line.c_str(), "%llx-%llx", &low, &high);
        // Keyed by everything from the first slash, so all of a file's mappings merge: 7f00-7f10
        // and 7f10-7f40 give low 7f00 and high 7f40, the defaults making the first line's values
        // win.
        Extent& e = extents[line.substr(slash)];
        e.low = std::min(e.low, low);
        e.high = std::max(e.high, high);
    }

    // Made canonical so that it can be compared with the module's path as a plain string, free of
    // links and dot parts.
    const std::string program = fs::canonical(qvtest::TestProgramDir() / "qvtest_threads");
    bool sawProgram = false, sawLibc = false;
    for (LONG i = 0; i < count; ++i) {
        CVariant m;
        ASSERT_EQ(modules->Module(i, &m), S_OK);
        CRef<IModule> module = As<IModule>(m, IID_IModule);
        ASSERT_TRUE(module);
        const std::string name =
            qv::text::Utf16ToUtf8(Text<IModule>(module.Get(), &IModule::get_Name));
        const std::string path =
            qv::text::Utf16ToUtf8(Text<IModule>(module.Get(), &IModule::get_Path));
        const bool isProgram = path == program;
        // rfind at position 0 is a prefix test, so both libc.so and libc.so.6 match.
        const bool isLibc = name.rfind("libc.so", 0) == 0;
        // Only these two modules are checked.
        if (!isProgram && !isLibc) continue;
        sawProgram |= isProgram;
        sawLibc |= isLibc;
        SCOPED_TRACE(path);
        EXPECT_EQ(name, fs::path(path).filename().string());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const LONG mid = Number<IModule>(module.Get(), &IModule::get_MID);
        // Compared as 32-bit values, so a wider inode number is cut the same way on both sides.
        EXPECT_EQ(static_cast<uint32_t>(mid), static_cast<uint32_t>(st.st_ino));
        EXPECT_EQ(Text<IModule>(module.Get(), &IModule::get_HexMID),
                  Hex(static_cast<uint32_t>(mid)));

        const std::string base =
            qv::text::Utf16ToUtf8(Text<IModule>(module.Get(), &IModule::get_BaseAddress));
        // Upper-case hex of at least eight digits; a 64-bit address may give more.
        EXPECT_GE(base.size(), 8u);
        EXPECT_EQ(base.find_first_not_of("0123456789ABCDEF"), std::string::npos) << base;
        const unsigned long long address = std::stoull(base, nullptr, 16);
        const LONG size = Number<IModule>(module.Get(), &IModule::get_BaseSize);
        ASSERT_TRUE(extents.count(path));
        // Base and size must span exactly the file's mappings: a file mapped from 7F0000000000 up
        // to 7F0000028000 has that base and a size of 0x28000.
        EXPECT_EQ(address, extents[path].low);
        EXPECT_EQ(address + static_cast<unsigned long long>(size), extents[path].high);
        // Mappings start on page boundaries, 4096 bytes here.
        EXPECT_EQ(address % 4096, 0u);
        EXPECT_GT(size, 0);
        EXPECT_EQ(Number<IModule>(module.Get(), &IModule::get_ProcCount), 1);
        // The C library is mapped by this test too; the child's program at least by the child
        // (tests running beside this one may start the same program).
        const LONG global = Number<IModule>(module.Get(), &IModule::get_GlobalCount);
        EXPECT_GE(global, isLibc ? 2 : 1);
    }
    EXPECT_TRUE(sawProgram);
    EXPECT_TRUE(sawLibc);
}

TEST_F(Processes, KillEndsAProcessOnceAndTheObjectKeepsItsData) {
    auto& child = Start("2");
    CRef<IProcess> p = WaitListed(child.Pid(), 2);
    ASSERT_TRUE(p);
    LONG result = -1;
    // The call succeeds either way; result tells whether a process was ended: 1 here, 0 in the
    // cases below.
    EXPECT_EQ(p->Kill(&result), S_OK);
    EXPECT_EQ(result, 1);
    // 128 + 9 is the form in which the wait reports an end by signal 9.
    EXPECT_EQ(child.Wait(5000), 128 + 9);
    // The item still answers after its process is gone, from what the last refresh read.
    EXPECT_EQ(Number<IProcess>(p.Get(), &IProcess::get_PID), child.Pid());
    result = -1;
    // A second Kill finds nothing running to end and gives 0.
    EXPECT_EQ(p->Kill(&result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Refresh(), 1);
    EXPECT_FALSE(Find(child.Pid()));
}

TEST_F(Processes, KillFailsOnAnUnreapedProcess) {
    auto& child = Start("1");
    CRef<IProcess> p = WaitListed(child.Pid(), 1);
    ASSERT_TRUE(p);
    // The fixture's handle ends the child without waiting for it, so it stays unreaped until
    // TearDown waits.
    ASSERT_TRUE(child.Kill());
    // Ended but not yet waited for: the kernel still lists it, yet it no longer runs.
    ASSERT_TRUE(qvtest::WaitFor([&] { return !qv::process::ProcessAlive(child.Pid()); }, 5000));
    LONG result = -1;
    // The identifier is still listed, yet Kill gives 0: nothing is left running to end.
    EXPECT_EQ(p->Kill(&result), S_OK);
    EXPECT_EQ(result, 0);
}

TEST_F(Processes, KillLeavesAnotherUsersProcessRunning) {
    int pid = 0;
    // As root the test starts its own child under user 65534; otherwise it uses process 1, which
    // belongs to another user.
    if (::geteuid() == 0) {
        pid = Start("1 as=65534").Pid();
        ASSERT_TRUE(WaitListed(pid, 1));
        // The child may switch user after it is first listed, so the owner of /proc/<pid> is
        // polled until it matches.
        ASSERT_TRUE(qvtest::WaitFor(
            [&] {
                struct stat st {};
                return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 &&
                       st.st_uid == 65534;
            },
            5000));
    } else {
        pid = 1;  // the system's first process belongs to the system
        ASSERT_EQ(Refresh(), 1);
    }
    CRef<IProcess> p = Find(pid);
    ASSERT_TRUE(p);
    LONG result = -1;
    EXPECT_EQ(p->Kill(&result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(qv::process::ProcessAlive(pid));
}

// A slip in a list must not take the system or the interface down: the first process and the
// caller's own are listed but never ended (were they, this test would not live to fail).
TEST_F(Processes, KillNeverEndsTheFirstProcessNorTheCallersOwn) {
    // One refresh is enough, since both processes exist before the test starts.
    ASSERT_EQ(Refresh(), 1);
    for (const int pid : {1, static_cast<int>(::getpid())}) {
        CRef<IProcess> p = Find(pid);
        ASSERT_TRUE(p) << pid;
        LONG result = -1;
        EXPECT_EQ(p->Kill(&result), S_OK);
        EXPECT_EQ(result, 0) << pid;
        EXPECT_TRUE(qv::process::ProcessAlive(pid)) << pid;
    }
}

TEST_F(Processes, BadIndexesFailAndLeaveTheResult) {
    auto& child = Start("2");
    CRef<IProcess> p = WaitListed(child.Pid(), 2);
    ASSERT_TRUE(p);
    CVariant v;
    ASSERT_EQ(p->Threads(&v), S_OK);
    CRef<IThreads> threads = As<IThreads>(v, IID_IThreads);
    CVariant w;
    ASSERT_EQ(p->Modules(&w), S_OK);
    CRef<IModules> modules = As<IModules>(w, IID_IModules);
    ASSERT_TRUE(threads && modules);

    struct Collection {
        const char* name;
        LONG count;
        std::function<HRESULT(LONG, VARIANT*)> item;
    };
    // Each entry pairs a collection's count with a call for one item, so one loop checks all three
    // the same way.
    const Collection collections[] = {
        {"processes", Count(), [&](LONG i, VARIANT* r) { return list->Process(i, r); }},
        {"threads", Number<IThreads>(threads.Get(), &IThreads::get_Count),
         [&](LONG i, VARIANT* r) { return threads->Thread(i, r); }},
        {"modules", Number<IModules>(modules.Get(), &IModules::get_Count),
         [&](LONG i, VARIANT* r) { return modules->Module(i, r); }},
    };
    for (const Collection& c : collections) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.count, 0);
        // Minus one, the count itself, one past it and both LONG extremes must each fail with
        // E_INVALIDARG and leave the seeded 5 in place.
        for (LONG bad : {-1, c.count, c.count + 1, LONG(0x7FFFFFFF), LONG(-0x7FFFFFFF - 1)}) {
            CVariant r = CVariant::Long(5);
            EXPECT_EQ(c.item(bad, &r), E_INVALIDARG) << bad;
            EXPECT_EQ(r.vt, VT_I4);
            EXPECT_EQ(r.lVal, 5);
        }
        // The first and the last valid index.
        for (LONG good : {LONG(0), c.count - 1}) {
            CVariant r;
            EXPECT_EQ(c.item(good, &r), S_OK) << good;
            EXPECT_EQ(r.vt, VT_DISPATCH);
            ASSERT_TRUE(r.pdispVal);
            // One reference was added for the caller: the collection's own keeps the item.
            r.pdispVal->AddRef();
            EXPECT_GE(r.pdispVal->Release(), 2u);
        }
    }
}

TEST_F(Processes, AProcessListsItsFirstEightyThreads) {
    auto& child = Start("90");
    CRef<IProcess> p = WaitListed(child.Pid(), 90);
    ASSERT_TRUE(p);
    CVariant v;
    ASSERT_EQ(p->Threads(&v), S_OK);
    CRef<IThreads> threads = As<IThreads>(v, IID_IThreads);
    // Threads holds at most 80 items, while ThreadsCount still reports every thread: 90 here, plus
    // the runtime's under ThreadSanitizer.
    EXPECT_EQ(Number<IThreads>(threads.Get(), &IThreads::get_Count), 80);
    EXPECT_EQ(Number<IProcess>(p.Get(), &IProcess::get_ThreadsCount), WithRuntime(90));
}

TEST_F(Processes, AnotherRefreshOverwritesItemsInPlace) {
    ASSERT_EQ(Refresh(), 1);
    // Taken before another process starts, so the refreshes in WaitListed have new data to write.
    CRef<IProcess> first = At(0);
    auto& child = Start("1");
    ASSERT_TRUE(WaitListed(child.Pid(), 1));
    CRef<IProcess> again = At(0);
    // The same object after more refreshes: a refresh rewrites existing items rather than
    // replacing them, so references handed out earlier stay valid.
    EXPECT_EQ(first.Get(), again.Get());
}

}  // namespace
