#include "platform/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/device.h"
#include "platform/text.h"

namespace qv::registry {

namespace fs = std::filesystem;

// The one place that builds key handles.
class Access {
public:
    static Key Make(Hive hive, int64_t id) {
        Key key;
        key.hive_ = hive;
        key.id_ = id;
        return key;
    }
};

namespace {

// "QVRG" in the file's header tells a device registry from any other SQLite file.
constexpr int32_t kApplicationId = 0x51565247;
constexpr int kSchemaVersion = 1;
// Writers queue behind each other; a registry locked this long is stuck, not busy.
constexpr int kBusyTimeoutMs = 30000;
constexpr int kOpenRetryMs = 5;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

// Names keep their spelling in `name`; `lname` is the name lowered and stored as UTF-16BE bytes,
// whose byte order is the code-unit order of the case-insensitive comparison.
constexpr const char* kSchema = R"(
CREATE TABLE keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- never reused: a stale handle cannot reach a new key
    hive INTEGER NOT NULL,
    parent INTEGER NOT NULL,               -- 0 directly under the hive's root
    name TEXT NOT NULL,
    lname BLOB NOT NULL);
CREATE UNIQUE INDEX keys_by_parent ON keys(parent, hive, lname);
CREATE TABLE vals(
    id INTEGER PRIMARY KEY,                -- a new value gets the highest: the order of first setting
    hive INTEGER NOT NULL,
    key INTEGER NOT NULL,                  -- 0 for a value of the hive's root
    name TEXT NOT NULL,
    lname BLOB NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL);
CREATE UNIQUE INDEX vals_by_key ON vals(key, hive, lname);
)";

constexpr const char* kFindChild =
    "SELECT id FROM keys WHERE parent = ?1 AND hive = ?2 AND lname = ?3";
constexpr const char* kKeyExists = "SELECT 1 FROM keys WHERE id = ?1 AND hive = ?2";
constexpr const char* kInsertKey =
    "INSERT INTO keys(hive, parent, name, lname) VALUES(?1, ?2, ?3, ?4)";
constexpr const char* kSelectValue =
    "SELECT type, data FROM vals WHERE key = ?1 AND hive = ?2 AND lname = ?3";
// Inserts nothing when the key is gone; an existing value keeps its row, so its place and spelling.
constexpr const char* kUpsertValue =
    "INSERT INTO vals(hive, key, name, lname, type, data) SELECT ?1, ?2, ?3, ?4, ?5, ?6 "
    "WHERE ?2 = 0 OR EXISTS(SELECT 1 FROM keys WHERE id = ?2 AND hive = ?1) "
    "ON CONFLICT(key, hive, lname) DO UPDATE SET type = excluded.type, data = excluded.data";
constexpr const char* kEnumKey =
    "SELECT name FROM keys WHERE parent = ?1 AND hive = ?2 ORDER BY lname LIMIT 1 OFFSET ?3";
constexpr const char* kEnumValue =
    "SELECT name, type, data FROM vals WHERE key = ?1 AND hive = ?2 ORDER BY id LIMIT 1 OFFSET ?3";
constexpr const char* kListKeys =
    "SELECT name FROM keys WHERE parent = ?1 AND hive = ?2 ORDER BY lname";
constexpr const char* kListValues =
    "SELECT name, type, data FROM vals WHERE key = ?1 AND hive = ?2 ORDER BY id";
constexpr const char* kDeleteValue = "DELETE FROM vals WHERE key = ?1 AND hive = ?2 AND lname = ?3";
constexpr const char* kDeleteTreeValues =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM vals WHERE key IN (SELECT id FROM tree)";
constexpr const char* kDeleteTreeKeys =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM keys WHERE id IN (SELECT id FROM tree)";

using Kind = Status::Kind;

Status Fail(Kind kind, std::string text) {
    return Status(kind, 0, std::move(text));
}

Kind KindOfSqlite(int rc) {
    switch (rc & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return Kind::kCorruption;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return Kind::kAccessDenied;
        default:
            return Kind::kIOError;
    }
}

int HiveCode(Hive hive) {
    switch (hive) {
        case Hive::ClassesRoot:
            return 1;
        case Hive::CurrentUser:
            return 2;
        case Hive::LocalMachine:
            return 3;
    }
    return 0;
}

// A name as stored: the spelling (UTF-8) and the case-insensitive sort key.
struct Name {
    std::string text;
    std::string lowered;
};

Name MakeName(std::u16string_view name) {
    Name out;
    out.text = text::Utf16ToUtf8(name);
    // The key is made from what reads back, so that a name returned by an enumeration finds its
    // entry again even where the conversion replaced a lone surrogate.
    std::u16string converted;
    std::u16string_view kept = name;
    if (std::any_of(name.begin(), name.end(),
                    [](char16_t c) { return c >= 0xd800 && c < 0xe000; })) {
        converted = text::Utf8ToUtf16(out.text);
        kept = converted;
    }
    out.lowered.reserve(kept.size() * 2);
    for (char16_t c : kept) {
        const char16_t low = text::LowerUtf16(c);
        out.lowered.push_back(static_cast<char>(low >> 8));
        out.lowered.push_back(static_cast<char>(low & 0xff));
    }
    return out;
}

bool ValidName(std::u16string_view name, size_t maxLength) {
    return name.size() <= maxLength && name.find(u'\0') == std::u16string_view::npos;
}

using Path = std::vector<std::u16string_view>;

// The levels of a sub-key path; nullopt when one is not a valid key name.
std::optional<Path> SplitPath(std::u16string_view path) {
    Path parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        const std::u16string_view part = path.substr(start, end - start);
        if (!part.empty()) {
            if (!ValidName(part, kMaxKeyName)) return std::nullopt;
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

std::u16string ColumnText(sqlite3_stmt* st, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    return text::Utf8ToUtf16(
        p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, column)))
          : std::string_view());
}

// One SQLite connection with its prepared statements. Used under the process's registry lock.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        for (auto& entry : statements_) sqlite3_finalize(entry.second);
        sqlite3_close_v2(db_);
    }

    Status Open(const fs::path& path);
    sqlite3* Db() const { return db_; }
    // Prepared once per connection; nullptr (and the error recorded) when it cannot be.
    sqlite3_stmt* Prepare(const char* sql, Status& status);
    Status Exec(const char* sql, const char* what);
    Status Failure(int rc, const char* what) const {
        const std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        return Status::Foreign(KindOfSqlite(rc), rc,
                               "registry " + path_.string() + ": " + what + ": " + detail);
    }

private:
    int PragmaInt(const char* sql, int& value);
    Status CheckSchema();

    sqlite3* db_ = nullptr;
    fs::path path_;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

Status Connection::Exec(const char* sql, const char* what) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Status() : Failure(rc, what);
}

sqlite3_stmt* Connection::Prepare(const char* sql, Status& status) {
    if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
        status = Failure(rc, "cannot prepare a query");
        return nullptr;
    }
    statements_.emplace(sql, st);
    return st;
}

int Connection::PragmaInt(const char* sql, int& value) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            value = sqlite3_column_int(st, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return rc;
}

Status Connection::Open(const fs::path& path) {
    path_ = path;
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return Failure(rc, "cannot open");
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // WAL lets readers go on while another process writes. NORMAL keeps the file consistent
    // through a crash; only the last commits before a power loss may be missing.
    // Entering WAL needs the file to itself for a moment, and SQLite answers "busy" at once
    // instead of calling the busy handler while another process creates the tables or enters
    // WAL too: waited for here, within the same time-out.
    for (int waited = 0;; waited += kOpenRetryMs) {
        rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr,
                          nullptr, nullptr);
        if ((rc & 0xff) != SQLITE_BUSY || waited >= kBusyTimeoutMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kOpenRetryMs));
    }
    if (rc != SQLITE_OK) return Failure(rc, "cannot open");
    return CheckSchema();
}

Status Connection::CheckSchema() {
    int appId = 0, version = 0, objects = 0;
    int rc = PragmaInt("PRAGMA application_id", appId);
    if (rc == SQLITE_OK) rc = PragmaInt("PRAGMA user_version", version);
    if (rc == SQLITE_OK) rc = PragmaInt("SELECT count(*) FROM sqlite_schema", objects);
    if (rc != SQLITE_OK) return Failure(rc, "cannot read");
    if (appId == 0) {
        // A new file, or one another process is creating right now: the reads above are separate
        // snapshots and may straddle its commit, so they are taken again under the write lock.
        // A foreign file that cannot be written keeps the foreign file's message.
        if (Status s = Exec("BEGIN IMMEDIATE", "cannot create"); !s.ok()) {
            if (objects == 0) return s;
        } else {
            rc = PragmaInt("PRAGMA application_id", appId);
            if (rc == SQLITE_OK) rc = PragmaInt("PRAGMA user_version", version);
            if (rc == SQLITE_OK) rc = PragmaInt("SELECT count(*) FROM sqlite_schema", objects);
            if (rc == SQLITE_OK && appId == 0 && objects == 0) {
                const std::string create =
                    std::string(kSchema) +
                    text::FormatA("PRAGMA application_id = %d;", kApplicationId) +
                    text::FormatA("PRAGMA user_version = %d;", kSchemaVersion);
                rc = sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr);
                if (rc == SQLITE_OK) {
                    appId = kApplicationId;
                    version = kSchemaVersion;
                }
            }
            if (rc != SQLITE_OK) {
                const Status s = Failure(rc, "cannot create");
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                return s;
            }
            if (Status s = Exec("COMMIT", "cannot create"); !s.ok()) return s;
        }
    }
    if (appId != kApplicationId)
        return Fail(Kind::kCorruption, "registry " + path_.string() +
                                           ": an SQLite database, but not a device registry");
    if (version != kSchemaVersion)
        return Fail(Kind::kCorruption, "registry " + path_.string() + ": format version " +
                                           std::to_string(version) + " is not known here (" +
                                           std::to_string(kSchemaVersion) + " is)");
    return Status();
}

// The process's connection, opened on first use and again whenever the device or its registry
// file changes. Never destroyed: threads may still use the registry while the process exits.
struct Shared {
    std::mutex mutex;
    std::unique_ptr<Connection> connection;
    fs::path root;
    fs::path path;
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
    pid_t pid = 0;
};

Shared& TheShared() {
    static Shared* shared = new Shared;
    return *shared;
}

// A clean end closes the connection, so that the last process of the device folds the write-ahead
// log back into the registry file. A thread still inside the registry keeps it open instead.
void CloseAtExit() {
    Shared& shared = TheShared();
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    if (lock.owns_lock() && shared.pid == getpid()) shared.connection.reset();
}

// One call's hold on the connection: the registry lock and, when all is well, an open database.
class Session {
public:
    Session() : lock_(TheShared().mutex) { status_ = Attach(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        // A file that turned out bad is opened afresh next time, so that repairing it helps.
        if (drop_) TheShared().connection.reset();
    }

    Status GetStatus() const { return status_; }
    bool Ok() const { return status_.ok(); }
    Connection& Conn() { return *TheShared().connection; }
    Status Failure(int rc, const char* what) {
        const Status s = Conn().Failure(rc, what);
        if (s.kind() == Kind::kCorruption) drop_ = true;
        return s;
    }

private:
    Status Attach();

    std::lock_guard<std::mutex> lock_;
    Status status_;
    bool drop_ = false;
};

Status Session::Attach() {
    Shared& shared = TheShared();
    const pid_t pid = getpid();
    if (shared.pid != pid) {
        // A connection inherited through fork belongs to the parent; closing it here could
        // disturb the parent's locks, so it is abandoned.
        (void)shared.connection.release();
        shared.pid = pid;
    }
    fs::path root = device::Root();
    if (root.native() != shared.root.native()) {
        shared.connection.reset();
        shared.root = std::move(root);
        shared.path = shared.root / "registry.db";
    }
    // The file may have been removed or replaced under the open connection.
    struct stat st {};
    if (shared.connection && ::stat(shared.path.c_str(), &st) == 0 &&
        st.st_dev == shared.fileDevice && st.st_ino == shared.fileInode)
        return Status();
    shared.connection.reset();
    auto connection = std::make_unique<Connection>();
    if (Status s = connection->Open(shared.path); !s.ok()) return s;
    if (::stat(shared.path.c_str(), &st) != 0)
        return Fail(Kind::kIOError, "registry " + shared.path.string() + ": vanished on opening");
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(CloseAtExit); });
    shared.connection = std::move(connection);
    shared.fileDevice = st.st_dev;
    shared.fileInode = st.st_ino;
    return Status();
}

// A cached statement for one use: bound, stepped, then reset for the next caller.
class Statement {
public:
    Statement(Session& session, const char* sql) : session_(session) {
        Status s;
        st_ = session.Conn().Prepare(sql, s);
        status_ = s;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() {
        if (st_) {
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        }
    }

    bool Ok() const { return st_ != nullptr; }
    Status GetStatus() const { return status_; }
    Statement& Int(int index, int64_t value) {
        if (st_) sqlite3_bind_int64(st_, index, value);
        return *this;
    }
    // The bytes must outlive the step.
    Statement& Text(int index, const std::string& value) {
        if (st_)
            sqlite3_bind_text(st_, index, value.data(), static_cast<int>(value.size()),
                              SQLITE_STATIC);
        return *this;
    }
    Statement& Blob(int index, const void* data, size_t size) {
        // A null pointer would bind NULL; an empty value is an empty blob.
        if (st_) sqlite3_bind_blob64(st_, index, size ? data : "", size, SQLITE_STATIC);
        return *this;
    }
    // ?1 and ?2: the key's row and hive.
    Statement& BindKey(const Key& key) { return Int(1, key.Id()).Int(2, HiveCode(key.GetHive())); }

    // SQLITE_ROW: true; SQLITE_DONE: false with status success; else false with the failure.
    bool Step(Status& status, const char* what) {
        if (!st_) {
            status = status_;
            return false;
        }
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        status = rc == SQLITE_DONE ? Status() : session_.Failure(rc, what);
        return false;
    }
    sqlite3_stmt* Get() const { return st_; }

private:
    Session& session_;
    sqlite3_stmt* st_ = nullptr;
    Status status_;
};

// BEGIN IMMEDIATE takes the write lock at once, so two writers queue instead of deadlocking.
class WriteTransaction {
public:
    explicit WriteTransaction(Session& session) : session_(session) {
        status_ = session.Conn().Exec("BEGIN IMMEDIATE", "cannot write");
        open_ = status_.ok();
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction() {
        if (open_) sqlite3_exec(session_.Conn().Db(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Status GetStatus() const { return status_; }
    Status Commit() {
        open_ = false;
        return session_.Conn().Exec("COMMIT", "cannot write");
    }

private:
    Session& session_;
    Status status_;
    bool open_ = false;
};

// Success while the key exists; kKeyDeleted once it is gone.
Status KeyAlive(Session& session, const Key& key) {
    if (key.Id() == 0) return Status();
    Statement st(session, kKeyExists);
    Status status;
    if (st.BindKey(key).Step(status, "cannot read")) return Status();
    if (!status.ok()) return status;
    return Fail(Kind::kKeyDeleted, "the key was deleted");
}

// A missing entry: "not found" while its key lives, else "key deleted".
Status Missing(Session& session, const Key& key, Kind missing, const char* text) {
    const Status alive = KeyAlive(session, key);
    return alive.ok() ? Fail(missing, text) : alive;
}

// The child's id, or 0 when there is none.
Status FindChild(Session& session, Hive hive, int64_t parent, const Name& name, int64_t& id) {
    Statement st(session, kFindChild);
    st.Int(1, parent).Int(2, HiveCode(hive)).Blob(3, name.lowered.data(), name.lowered.size());
    Status status;
    id = st.Step(status, "cannot read") ? sqlite3_column_int64(st.Get(), 0) : 0;
    return status;
}

// Walks a path of names from `from`; id 0 with success when a level is missing.
Status Walk(Session& session, const Key& from, const Path& parts, int64_t& id) {
    id = from.Id();
    for (auto part : parts) {
        if (Status s = FindChild(session, from.GetHive(), id, MakeName(part), id); !s.ok())
            return s;
        if (id == 0) return Status();
    }
    return Status();
}

Status BadKey(const Key& key) {
    return key.Valid() ? Status() : Fail(Kind::kInvalidHandle, "not an open key");
}

Status CheckValueName(std::u16string_view name) {
    return ValidName(name, kMaxValueName) ? Status()
                                          : Fail(Kind::kInvalidArgument, "invalid value name");
}

// Steps one read of the key's rows (?1 and ?2 the key, the rest bound by `bind`) and hands the
// row to `use`. No row: `missing` while the key lives, else kKeyDeleted.
template <class Bind, class Use>
Status WithRow(const Key& key, const char* sql, Bind&& bind, Kind missing, const char* missingText,
               Use&& use) {
    if (Status s = BadKey(key); !s.ok()) return s;
    Session session;
    if (!session.Ok()) return session.GetStatus();
    Statement st(session, sql);
    bind(st.BindKey(key));
    Status status;
    if (!st.Step(status, "cannot read"))
        return !status.ok() ? status : Missing(session, key, missing, missingText);
    return use(st.Get());
}

// Hands the value's type and bytes to `use` while the statement holds them.
template <class Use>
Status WithValue(const Key& key, std::u16string_view name, Use&& use) {
    if (Status s = CheckValueName(name); !s.ok()) return s;
    const Name n = MakeName(name);
    return WithRow(
        key, kSelectValue, [&](Statement& st) { st.Blob(3, n.lowered.data(), n.lowered.size()); },
        Kind::kNotFound, "no such value",
        [&](sqlite3_stmt* row) {
            const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(row, 1));
            return use(static_cast<uint32_t>(sqlite3_column_int64(row, 0)), bytes,
                       static_cast<size_t>(sqlite3_column_bytes(row, 1)));
        });
}

// Runs `body` for a sub-key path under a live parent in one write transaction, committed when the
// body succeeds.
template <class Body>
Status WriteUnder(const Key& parent, std::u16string_view subKey, Body&& body) {
    if (Status s = BadKey(parent); !s.ok()) return s;
    const auto parts = SplitPath(subKey);
    if (!parts) return Fail(Kind::kInvalidArgument, "invalid key name");
    Session session;
    if (!session.Ok()) return session.GetStatus();
    WriteTransaction transaction(session);
    if (Status s = transaction.GetStatus(); !s.ok()) return s;
    if (Status s = KeyAlive(session, parent); !s.ok()) return s;
    if (Status s = body(session, *parts); !s.ok()) return s;
    return transaction.Commit();
}

void PutUnit(std::vector<uint8_t>& out, char16_t c) {
    out.push_back(static_cast<uint8_t>(c & 0xff));
    out.push_back(static_cast<uint8_t>(c >> 8));
}

}  // namespace

Key Key::Root(Hive hive) {
    return Access::Make(hive, 0);
}

std::u16string HiveName(Hive hive) {
    switch (hive) {
        case Hive::ClassesRoot:
            return u"HKEY_CLASSES_ROOT";
        case Hive::CurrentUser:
            return u"HKEY_CURRENT_USER";
        case Hive::LocalMachine:
            return u"HKEY_LOCAL_MACHINE";
    }
    return {};
}

std::optional<Hive> HiveFromName(std::u16string_view name) {
    static constexpr struct {
        const char16_t* shortName;
        Hive hive;
    } kHives[] = {
        {u"HKCR", Hive::ClassesRoot}, {u"HKCU", Hive::CurrentUser}, {u"HKLM", Hive::LocalMachine}};
    for (const auto& h : kHives)
        if (text::EqualsNoCase(name, h.shortName) || text::EqualsNoCase(name, HiveName(h.hive)))
            return h.hive;
    return std::nullopt;
}

Status OpenKey(const Key& parent, std::u16string_view subKey, Key& out) {
    out = Key();
    if (Status s = BadKey(parent); !s.ok()) return s;
    const auto parts = SplitPath(subKey);
    if (!parts) return Fail(Kind::kInvalidArgument, "invalid key name");
    Session session;
    if (!session.Ok()) return session.GetStatus();
    int64_t id = 0;
    if (Status s = Walk(session, parent, *parts, id); !s.ok()) return s;
    if (id == 0 && !parts->empty()) return Missing(session, parent, Kind::kNotFound, "no such key");
    if (parts->empty())
        if (Status s = KeyAlive(session, parent); !s.ok()) return s;
    out = Access::Make(parent.GetHive(), id);
    return Status();
}

Status CreateKey(const Key& parent, std::u16string_view subKey, Key& out, bool* created) {
    out = Key();
    if (created) *created = false;
    int64_t id = parent.Id();
    bool madeLast = false;
    const Status status = WriteUnder(parent, subKey, [&](Session& session, const Path& parts) {
        for (auto part : parts) {
            const Name name = MakeName(part);
            int64_t child = 0;
            if (Status s = FindChild(session, parent.GetHive(), id, name, child); !s.ok()) return s;
            madeLast = child == 0;
            if (madeLast) {
                Statement st(session, kInsertKey);
                st.Int(1, HiveCode(parent.GetHive())).Int(2, id).Text(3, name.text);
                st.Blob(4, name.lowered.data(), name.lowered.size());
                Status s;
                st.Step(s, "cannot write");
                if (!s.ok()) return s;
                child = sqlite3_last_insert_rowid(session.Conn().Db());
            }
            id = child;
        }
        return Status();
    });
    if (!status.ok()) return status;
    if (created) *created = madeLast;
    out = Access::Make(parent.GetHive(), id);
    return Status();
}

Status QueryValue(const Key& key, std::u16string_view name, uint32_t* type, uint8_t* data,
                  uint32_t* size) {
    if (data && !size) return Fail(Kind::kInvalidArgument, "a buffer without its size");
    return WithValue(key, name, [&](uint32_t t, const uint8_t* bytes, size_t n) -> Status {
        if (type) *type = t;
        const uint32_t capacity = size ? *size : 0;
        if (size) *size = static_cast<uint32_t>(n);
        if (!data) return Status();
        if (capacity < n)
            return Fail(
                Kind::kMoreData,
                text::FormatA("the value needs %zu bytes, the buffer holds %u", n, capacity));
        if (n) std::memcpy(data, bytes, n);
        return Status();
    });
}

Status SetValue(const Key& key, std::u16string_view name, uint32_t type, const uint8_t* data,
                uint32_t size) {
    if (Status s = BadKey(key); !s.ok()) return s;
    if (Status s = CheckValueName(name); !s.ok()) return s;
    if (!data && size) return Fail(Kind::kInvalidArgument, "no data for a non-empty value");
    const Name n = MakeName(name);
    Session session;
    if (!session.Ok()) return session.GetStatus();
    Statement st(session, kUpsertValue);
    st.Int(1, HiveCode(key.GetHive())).Int(2, key.Id()).Text(3, n.text);
    st.Blob(4, n.lowered.data(), n.lowered.size()).Int(5, type).Blob(6, data, size);
    Status status;
    st.Step(status, "cannot write");
    if (!status.ok()) return status;
    if (sqlite3_changes(session.Conn().Db()) == 0)
        return Fail(Kind::kKeyDeleted, "the key was deleted");
    return Status();
}

Status EnumKey(const Key& key, uint32_t index, std::u16string& name) {
    return WithRow(
        key, kEnumKey, [&](Statement& st) { st.Int(3, index); }, Kind::kNoMoreItems,
        "no more sub-keys",
        [&](sqlite3_stmt* row) {
            name = ColumnText(row, 0);
            return Status();
        });
}

Status EnumValue(const Key& key, uint32_t index, std::u16string& name, uint32_t* type,
                 std::vector<uint8_t>* data) {
    return WithRow(
        key, kEnumValue, [&](Statement& st) { st.Int(3, index); }, Kind::kNoMoreItems,
        "no more values",
        [&](sqlite3_stmt* row) {
            name = ColumnText(row, 0);
            if (type) *type = static_cast<uint32_t>(sqlite3_column_int64(row, 1));
            if (data) {
                const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(row, 2));
                data->assign(bytes, bytes + sqlite3_column_bytes(row, 2));
            }
            return Status();
        });
}

namespace {

// Steps every row of the key (?1 and ?2) through `use`; a key without rows is checked to be alive.
template <class Use>
Status ForEachRow(const Key& key, const char* sql, Use&& use) {
    if (Status s = BadKey(key); !s.ok()) return s;
    Session session;
    if (!session.Ok()) return session.GetStatus();
    Statement st(session, sql);
    st.BindKey(key);
    Status status;
    bool any = false;
    while (st.Step(status, "cannot read")) {
        any = true;
        use(st.Get());
    }
    if (!status.ok()) return status;
    return any ? Status() : KeyAlive(session, key);
}

}  // namespace

Status ListKeys(const Key& key, std::vector<std::u16string>& names) {
    names.clear();
    const Status s =
        ForEachRow(key, kListKeys, [&](sqlite3_stmt* row) { names.push_back(ColumnText(row, 0)); });
    if (!s.ok()) names.clear();
    return s;
}

Status ListValues(const Key& key, std::vector<ValueEntry>& values) {
    values.clear();
    const Status s = ForEachRow(key, kListValues, [&](sqlite3_stmt* row) {
        ValueEntry& v = values.emplace_back();
        v.name = ColumnText(row, 0);
        v.type = static_cast<uint32_t>(sqlite3_column_int64(row, 1));
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(row, 2));
        v.data.assign(bytes, bytes + sqlite3_column_bytes(row, 2));
    });
    if (!s.ok()) values.clear();
    return s;
}

Status DeleteValue(const Key& key, std::u16string_view name) {
    if (Status s = BadKey(key); !s.ok()) return s;
    if (Status s = CheckValueName(name); !s.ok()) return s;
    const Name n = MakeName(name);
    Session session;
    if (!session.Ok()) return session.GetStatus();
    Statement st(session, kDeleteValue);
    st.BindKey(key).Blob(3, n.lowered.data(), n.lowered.size());
    Status status;
    st.Step(status, "cannot write");
    if (!status.ok()) return status;
    if (sqlite3_changes(session.Conn().Db()) == 0)
        return Missing(session, key, Kind::kNotFound, "no such value");
    return Status();
}

Status DeleteKey(const Key& parent, std::u16string_view subKey) {
    return WriteUnder(parent, subKey, [&](Session& session, const Path& parts) {
        int64_t id = 0;
        if (Status s = Walk(session, parent, parts, id); !s.ok()) return s;
        if (id == 0)
            return parts.empty() ? Fail(Kind::kAccessDenied, "a hive's root cannot be deleted")
                                 : Fail(Kind::kNotFound, "no such key");
        for (const char* sql : {kDeleteTreeValues, kDeleteTreeKeys}) {
            Statement st(session, sql);
            st.Int(1, id);
            Status s;
            st.Step(s, "cannot write");
            if (!s.ok()) return s;
        }
        return Status();
    });
}

std::vector<uint8_t> StringData(std::u16string_view value) {
    std::vector<uint8_t> out;
    out.reserve((value.size() + 1) * 2);
    for (char16_t c : value) PutUnit(out, c);
    PutUnit(out, 0);
    return out;
}

std::u16string StringFromData(const uint8_t* data, size_t size) {
    std::u16string out;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

std::vector<uint8_t> DwordData(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

uint32_t DwordFromData(const uint8_t* data, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size && i < 4; ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
    return value;
}

std::optional<std::vector<uint8_t>> MultiStringData(const std::vector<std::u16string>& strings) {
    std::vector<uint8_t> out;
    for (const auto& s : strings) {
        if (s.empty() || s.find(u'\0') != std::u16string::npos) return std::nullopt;
        for (char16_t c : s) PutUnit(out, c);
        PutUnit(out, 0);
    }
    PutUnit(out, 0);
    return out;
}

std::vector<std::u16string> MultiStringFromData(const uint8_t* data, size_t size) {
    std::vector<std::u16string> out;
    std::u16string current;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c != 0) {
            current.push_back(c);
            continue;
        }
        if (current.empty()) return out;
        out.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::optional<std::u16string> GetString(Hive hive, std::u16string_view key,
                                        std::u16string_view name) {
    Key k;
    if (!OpenKey(Key::Root(hive), key, k).ok()) return std::nullopt;
    std::optional<std::u16string> out;
    // Missing, unreadable or of another type: each answers nullopt.
    (void)WithValue(k, name, [&](uint32_t type, const uint8_t* bytes, size_t size) {
        if (type == REG_SZ) out = StringFromData(bytes, size);
        return Status();
    });
    return out;
}

std::optional<uint32_t> GetDword(Hive hive, std::u16string_view key, std::u16string_view name) {
    Key k;
    if (!OpenKey(Key::Root(hive), key, k).ok()) return std::nullopt;
    std::optional<uint32_t> out;
    // Missing, unreadable or of another type: each answers nullopt.
    (void)WithValue(k, name, [&](uint32_t type, const uint8_t* bytes, size_t size) {
        if (type == REG_DWORD && size == 4) out = DwordFromData(bytes, size);
        return Status();
    });
    return out;
}

Status SetString(Hive hive, std::u16string_view key, std::u16string_view name,
                 std::u16string_view value) {
    Key k;
    if (Status s = CreateKey(Key::Root(hive), key, k); !s.ok()) return s;
    const std::vector<uint8_t> data = StringData(value);
    return SetValue(k, name, REG_SZ, data.data(), static_cast<uint32_t>(data.size()));
}

Status SetDword(Hive hive, std::u16string_view key, std::u16string_view name, uint32_t value) {
    Key k;
    if (Status s = CreateKey(Key::Root(hive), key, k); !s.ok()) return s;
    const std::vector<uint8_t> data = DwordData(value);
    return SetValue(k, name, REG_DWORD, data.data(), static_cast<uint32_t>(data.size()));
}

}  // namespace qv::registry
