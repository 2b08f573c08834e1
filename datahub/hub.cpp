/*
 * Keeps a tree of typed resources in memory and mirrors it in one SQLite table, so that reads are
 * answered from the map and writes go to both. A push is checked against the resource's type,
 * stored, and then handed to the handlers of that exact path and the watches whose prefix matches.
 * Outside a batch the row is written before the map changes; inside one the map changes at once
 * and hub_EndBatch writes the final values in one transaction, or restores the old ones. hub_Open
 * must succeed before anything is created or changed. The state is global and has no lock, so
 * calls must not overlap between threads.
 */
#include "hub.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "le_log.h"

namespace
{
// A subscription to pushes of one exact path. Notify skips it when the pushed value's type differs
// from the type given here.
struct Handler
{
    std::string path;
    io_DataType_t type;
    hub_PushFunc_t func;
    void* context;
};

// A subscription to a text prefix of paths. It hears pushes of all types, and changes to the tree
// only once hub_WatchChanges has set changeFunc.
struct Watch
{
    std::string prefix;
    hub_PushFunc_t func;
    void* context;
    hub_ChangeFunc_t changeFunc = nullptr;
};

sqlite3* Db = nullptr;
// Sorted by path, which hub_List needs for its prefix scan. The transparent std::less<> lets find
// and lower_bound take a string_view without building a string.
std::map<std::string, hub_Resource, std::less<>> Resources;

// A batch's transaction, and the values its pushes replaced, for a COMMIT that fails. A value
// pushed in a batch is written at its end, once, however often it changed meanwhile. The
// transaction begins with the batch's first write, so that the pushes of a batch reach their
// handlers and watchers without waiting for the database: on a quiet line a BEGIN took a third
// of a value's way through the daemon.
struct BeforeBatch
{
    bool hasValue;
    hub_Value value;
    double timestamp;
};
// True from hub_BeginBatch until hub_EndBatch. While it is set, pushes go to the map and
// BatchBefore only, and the first other write opens the transaction.
bool InBatch = false;
bool BatchTransaction = false;  // BEGIN ran for the open batch
// Keyed by path and filled by the first push to each one, so it holds the state before the batch
// and also names the rows hub_EndBatch has to write.
std::map<std::string, BeforeBatch, std::less<>> BatchBefore;
std::unordered_map<uint64_t, Handler> Handlers;
// Index from path to handler ids, for Notify. It must change together with Handlers: each id
// stands once in both.
std::multimap<std::string, uint64_t, std::less<>> HandlersByPath;
std::map<uint64_t, Watch> Watches;
// Shared by handlers and watches, so an id belongs to one or the other. It starts at 1, so 0 is
// not handed out at first use.
uint64_t NextId = 1;

// Indexed by io_DataType_t, so the order must follow the enum. A type added after JSON needs a
// name here and a higher bound in ValidType and hub_TypeFromName.
const char* const TypeNames[] = {"trigger", "boolean", "numeric", "string", "json"};

bool Exec(const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(Db, sql, nullptr, nullptr, &err) != SQLITE_OK)
    {
        LE_ERROR("Data Hub database: %s", err ? err : "?");
        sqlite3_free(err);
        return false;
    }
    return true;
}

// Before a write inside a batch. False when the transaction could not begin.
bool BeginBatchTransaction()
{
    // Nothing to do outside a batch, or when an earlier write has already begun the transaction;
    // both count as success.
    if (!InBatch || BatchTransaction) return true;
    // SQLite refuses a BEGIN inside an open transaction, hence the autocommit check. After a
    // failure the flag stays false, so the batch's next write tries again.
    BatchTransaction = sqlite3_get_autocommit(Db) && Exec("BEGIN");
    return BatchTransaction;
}

// One prepared statement, reset after each use.
class Statement
{
  public:
    explicit Statement(const char* sql)
    {
        if (sqlite3_prepare_v2(Db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
        {
            LE_ERROR("Data Hub database: %s", sqlite3_errmsg(Db));
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    // Binds parameter i, counted from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so s need
    // not outlive the call. The setters return the statement so that binding and Run chain in one
    // expression.
    Statement& Text(int i, std::string_view s)
    {
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& OptText(int i, bool has, const std::string& s)
    {
        if (has) return Text(i, s);
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    Statement& Int(int i, int64_t v)
    {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& Real(int i, double v)
    {
        sqlite3_bind_double(stmt_, i, v);
        return *this;
    }
    // Runs a statement that returns no rows; false (logged) on failure.
    bool Run()
    {
        // A batch's writes share its transaction; without one (BEGIN failed) each is its own.
        BeginBatchTransaction();
        int rc = stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR;
        // These statements yield no rows, so SQLITE_DONE is the one good outcome; constraint
        // errors, a busy database and a full disk all end up as false.
        bool ok = rc == SQLITE_DONE;
        // The message is read before the reset below, since a later SQLite call may replace it.
        if (!ok) LE_ERROR("Data Hub database: %s", sqlite3_errmsg(Db));
        sqlite3_reset(stmt_);
        // A reset keeps the bound values; clearing them stops one call's parameters from showing
        // up in the next.
        sqlite3_clear_bindings(stmt_);
        return ok;
    }
    sqlite3_stmt* Get() { return stmt_; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Prepared once per open database.
struct Statements
{
    Statement insert{"INSERT INTO resources(path, kind, type, units) VALUES(?1, ?2, ?3, ?4)"};
    Statement remove{"DELETE FROM resources WHERE path = ?1"};
    Statement markOptional{"UPDATE resources SET optional = 1 WHERE path = ?1"};
    Statement setDefault{"UPDATE resources SET default_json = ?2 WHERE path = ?1"};
    Statement push{"UPDATE resources SET value_json = ?2, value_ts = ?3 WHERE path = ?1"};
};
// Exists between a successful hub_Open and hub_Close. The writing functions use it without a
// check, so they need an open database.
std::unique_ptr<Statements> Stmts;

// Accepts segments of letters, digits, '_', '-' and '.', joined by single slashes. A segment that
// is just "." or ".." is refused, while "a..b" passes. The length limit counts the whole path.
bool ValidPath(std::string_view path)
{
    if (path.empty() || path.size() > IO_MAX_RESOURCE_PATH_LEN) return false;
    if (path.front() == '/' || path.back() == '/') return false;
    size_t start = 0;
    // The last segment ends at path.size(), which puts start one past it and ends the loop: "a/b"
    // takes starts 0 and 2, then stops at 4. With "a//b" the second segment is empty and the path
    // is refused.
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        for (char c : seg)
        {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
            if (!ok) return false;
        }
        start = end + 1;
    }
    return true;
}

// Refuses control characters; an empty text is fine. The cast to unsigned matters where char is
// signed: bytes of 0x80 and up, as in UTF-8, would otherwise be negative and count as control
// characters.
bool ValidUnits(std::string_view units)
{
    if (units.size() > IO_MAX_UNITS_NAME_LEN) return false;
    return std::none_of(units.begin(), units.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool ValidType(io_DataType_t type)
{
    return type <= IO_DATA_TYPE_JSON;
}

// Checks a value against a type; LE_OK when it may be stored.
le_result_t CheckValue(io_DataType_t type, const hub_Value& v)
{
    if (v.type != type) return LE_FORMAT_ERROR;
    switch (type)
    {
        case IO_DATA_TYPE_NUMERIC:
            // JSON has no text for NaN or infinity, so such a number could not be stored and read
            // back.
            return std::isfinite(v.number) ? LE_OK : LE_FORMAT_ERROR;
        case IO_DATA_TYPE_STRING:
            return v.text.size() > IO_MAX_STRING_VALUE_LEN ? LE_OVERFLOW : LE_OK;
        case IO_DATA_TYPE_JSON:
            // The size comes first, so that an oversized text is refused without being parsed. It
            // is counted in bytes.
            if (v.text.size() > IO_MAX_STRING_VALUE_LEN) return LE_OVERFLOW;
            return nlohmann::json::accept(v.text) ? LE_OK : LE_FORMAT_ERROR;
        default:
            return LE_OK;
    }
}

// Reads a stored JSON text back into a value of the type.
bool FromJson(io_DataType_t type, const std::string& json, hub_Value* out)
{
    out->type = type;
    if (type == IO_DATA_TYPE_JSON)
    {
        out->text = json;
        return true;
    }
    // The false turns exceptions off: a bad text gives a discarded value instead of a throw.
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded()) return false;
    switch (type)
    {
        case IO_DATA_TYPE_BOOLEAN:
            if (!j.is_boolean()) return false;
            out->boolean = j.get<bool>();
            return true;
        case IO_DATA_TYPE_NUMERIC:
            if (!j.is_number()) return false;
            out->number = j.get<double>();
            return true;
        case IO_DATA_TYPE_STRING:
            if (!j.is_string()) return false;
            out->text = j.get<std::string>();
            return true;
        default:
            return false;
    }
}

double Now()
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Replaces the map with the table's rows. A stored default or value that FromJson refuses leaves
// hasDefault or hasValue false, and the resource itself is still loaded.
void LoadAll()
{
    Resources.clear();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(Db,
                       "SELECT path, kind, type, units, optional, default_json, value_json, "
                       "value_ts FROM resources",
                       -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
    {
        hub_Resource r;
        r.path = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        r.kind = static_cast<hub_Kind_t>(sqlite3_column_int(st, 1));
        r.type = static_cast<io_DataType_t>(sqlite3_column_int(st, 2));
        r.units = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        r.optional = sqlite3_column_int(st, 4) != 0;
        // SQLite returns a null pointer as the text of a NULL column, and a std::string must not
        // be built from that.
        if (sqlite3_column_type(st, 5) != SQLITE_NULL)
        {
            r.hasDefault = FromJson(
                r.type, reinterpret_cast<const char*>(sqlite3_column_text(st, 5)), &r.defaultValue);
        }
        if (sqlite3_column_type(st, 6) != SQLITE_NULL)
        {
            r.hasValue = FromJson(r.type, reinterpret_cast<const char*>(sqlite3_column_text(st, 6)),
                                  &r.value);
            r.timestamp = sqlite3_column_double(st, 7);
        }
        Resources[r.path] = std::move(r);
    }
    sqlite3_finalize(st);
}

// Calls the path's handlers first, then the matching watches, each group in the order of their
// ids. Callbacks run synchronously, inside the caller's hub_Push.
void Notify(const hub_Resource& r, double timestamp, const hub_Value& value)
{
    hub_PushEvent push{r.path, r.kind, timestamp, value};
    // Handlers may add and remove handlers, or delete resources; walk a copy of the ids and
    // skip those gone meanwhile.
    std::vector<uint64_t> ids;
    auto range = HandlersByPath.equal_range(r.path);
    for (auto it = range.first; it != range.second; ++it)
        ids.push_back(it->second);
    for (uint64_t id : ids)
    {
        auto h = Handlers.find(id);
        if (h == Handlers.end() || h->second.type != value.type) continue;
        // The function may remove its own handler, which would destroy the entry h points to; the
        // call therefore uses a copy.
        Handler copy = h->second;
        copy.func(push, copy.context);
    }
    std::vector<uint64_t> watchIds;
    for (auto& [id, w] : Watches)
    {
        // A plain text comparison that knows nothing of segments: the prefix "a/b" also matches
        // "a/bc", and an empty prefix matches every path.
        if (r.path.compare(0, w.prefix.size(), w.prefix) == 0) watchIds.push_back(id);
    }
    for (uint64_t id : watchIds)
    {
        auto w = Watches.find(id);
        if (w == Watches.end()) continue;
        Watch copy = w->second;
        copy.func(push, copy.context);
    }
}

// Told after the change; r is a copy, since watchers may change the tree.
void NotifyChange(hub_Change_t change, const hub_Resource& r)
{
    std::vector<uint64_t> watchIds;
    for (auto& [id, w] : Watches)
    {
        if (w.changeFunc && r.path.compare(0, w.prefix.size(), w.prefix) == 0)
            watchIds.push_back(id);
    }
    for (uint64_t id : watchIds)
    {
        auto w = Watches.find(id);
        if (w == Watches.end()) continue;
        Watch copy = w->second;
        copy.changeFunc(change, r, copy.context);
    }
}
}  // namespace

// Opens or creates the database, prepares the statements and loads the map. An open hub is closed
// first, which ends its batch. On failure the hub is left closed.
le_result_t hub_Open(const std::string& dbPath)
{
    hub_Close();
    if (sqlite3_open_v2(dbPath.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
    {
        LE_ERROR("Cannot open the Data Hub database '%s': %s", dbPath.c_str(),
                 Db ? sqlite3_errmsg(Db) : "out of memory");
        // A failed open can still leave a handle that has to be closed; closing a null one does
        // nothing.
        sqlite3_close(Db);
        Db = nullptr;
        return LE_FAULT;
    }
    // Waits up to 2 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(Db, 2000);
    // WAL: every statement (or push batch) is its own transaction, committed before it returns,
    // so whatever was acknowledged survives a kill of the daemon. FULL syncs the log at every
    // commit, so that it survives a power cut too: a batch of a thousand pushes still commits
    // 100,000 pushes a second here (bench_datahub), against 180,000 with NORMAL.
    bool ok = Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=FULL") &&
              Exec(
                  "CREATE TABLE IF NOT EXISTS resources ("
                  " path TEXT PRIMARY KEY,"
                  " kind INTEGER NOT NULL,"
                  " type INTEGER NOT NULL,"
                  " units TEXT NOT NULL,"
                  " optional INTEGER NOT NULL DEFAULT 0,"
                  " default_json TEXT,"
                  " value_json TEXT,"
                  " value_ts REAL)");
    if (!ok)
    {
        hub_Close();
        return LE_FAULT;
    }
    // Preparing compiles the SQL against the schema, so the table has to exist by now.
    Stmts = std::make_unique<Statements>();
    LoadAll();
    return LE_OK;
}

// Handlers and watches are kept, so they go on working after the next hub_Open.
void hub_Close()
{
    // The order matters: ending the batch still needs the statements and the connection, and
    // sqlite3_close refuses to close while prepared statements are left.
    hub_EndBatch();
    Stmts.reset();
    InBatch = false;
    BatchTransaction = false;
    BatchBefore.clear();
    if (Db) sqlite3_close(Db);
    Db = nullptr;
    Resources.clear();
}

// Creating a resource again with the same kind, type and units is LE_OK and changes nothing, so a
// client can repeat its creates at each start. Any difference gives LE_DUPLICATE and leaves the
// existing resource alone.
le_result_t hub_Create(hub_Kind_t kind, std::string_view path, io_DataType_t type,
                       std::string_view units)
{
    if (!ValidPath(path) || !ValidType(type) || !ValidUnits(units) ||
        (kind != HUB_INPUT && kind != HUB_OUTPUT))
    {
        return LE_BAD_PARAMETER;
    }
    auto it = Resources.find(path);
    if (it != Resources.end())
    {
        const hub_Resource& r = it->second;
        return (r.kind == kind && r.type == type && r.units == units) ? LE_OK : LE_DUPLICATE;
    }
    // The row goes in first: when that fails, the map has not been touched and no watch has been
    // told.
    if (!Stmts->insert.Text(1, path).Int(2, kind).Int(3, type).Text(4, units).Run())
        return LE_FAULT;
    hub_Resource r;
    r.path = path;
    r.kind = kind;
    r.type = type;
    r.units = units;
    auto added = Resources.emplace(r.path, std::move(r)).first;
    NotifyChange(HUB_CREATED, hub_Resource(added->second));
    return LE_OK;
}

// A missing path is LE_OK, so a delete can be repeated. Handlers on the path stay and hear pushes
// again if it is created anew.
le_result_t hub_Delete(std::string_view path)
{
    auto it = Resources.find(path);
    if (it == Resources.end()) return LE_OK;
    if (!Stmts->remove.Text(1, path).Run()) return LE_FAULT;
    // Moved out before the erase, because the watches are told of the deleted record afterwards.
    hub_Resource gone = std::move(it->second);
    Resources.erase(it);
    NotifyChange(HUB_DELETED, gone);
    return LE_OK;
}

le_result_t hub_MarkOptional(std::string_view path)
{
    auto it = Resources.find(path);
    if (it == Resources.end()) return LE_NOT_FOUND;
    if (!Stmts->markOptional.Text(1, path).Run()) return LE_FAULT;
    // Read before the flag is set: marking a second time writes the row again but tells no one.
    // Nothing here clears the mark.
    bool changed = !it->second.optional;
    it->second.optional = true;
    if (changed) NotifyChange(HUB_UPDATED, hub_Resource(it->second));
    return LE_OK;
}

// Changes the default alone: the current value stays, push handlers are not called, and change
// watches hear HUB_UPDATED.
le_result_t hub_SetDefault(std::string_view path, const hub_Value& value)
{
    auto it = Resources.find(path);
    if (it == Resources.end()) return LE_NOT_FOUND;
    hub_Resource& r = it->second;
    // CheckValue would let a trigger value through, so the type that carries no value is refused
    // here.
    if (r.type == IO_DATA_TYPE_TRIGGER) return LE_FORMAT_ERROR;
    le_result_t check = CheckValue(r.type, value);
    if (check != LE_OK) return check;
    if (!Stmts->setDefault.Text(1, path).Text(2, hub_ValueJson(value)).Run()) return LE_FAULT;
    r.hasDefault = true;
    r.defaultValue = value;
    NotifyChange(HUB_UPDATED, hub_Resource(r));
    return LE_OK;
}

// Checks, stores, then notifies, so a callback that reads the resource sees the new value. A
// refused or unwritten push reaches no one. Triggers are not stored, just passed on.
le_result_t hub_Push(std::string_view path, double timestamp, const hub_Value& value)
{
    auto it = Resources.find(path);
    if (it == Resources.end()) return LE_NOT_FOUND;
    hub_Resource& r = it->second;
    le_result_t check = CheckValue(r.type, value);
    if (check != LE_OK) return check;
    // Written as a negation so that NaN is caught as well as zero and negative times; all of them,
    // and infinity, become the current time.
    if (!(timestamp > 0) || !std::isfinite(timestamp)) timestamp = Now();
    if (r.type != IO_DATA_TYPE_TRIGGER)
    {
        if (InBatch)
        {
            // try_emplace keeps the first entry: with 1 stored and 2 then 3 pushed in the batch,
            // it holds 1 for a rollback, and the end of the batch writes 3 from the record.
            BatchBefore.try_emplace(r.path, BeforeBatch{r.hasValue, r.value, r.timestamp});
        }
        else if (!Stmts->push.Text(1, path).Text(2, hub_ValueJson(value)).Real(3, timestamp).Run())
        {
            return LE_FAULT;
        }
        r.hasValue = true;
        r.value = value;
        r.timestamp = timestamp;
    }
    // The record may go while handlers run; they get a copy.
    hub_Resource snapshot = r;
    Notify(snapshot, timestamp, value);
    return LE_OK;
}

// Does nothing without a database or while a transaction is open. Batches do not nest: after two
// begins, the first hub_EndBatch ends the batch.
void hub_BeginBatch()
{
    if (Db && sqlite3_get_autocommit(Db)) InBatch = true;
}

// Writes the last value of each pushed resource and commits. Handlers heard the pushes as they
// were made, so nothing is notified here. LE_OK when no batch is open.
le_result_t hub_EndBatch()
{
    if (!InBatch) return LE_OK;
    // A batch that changed nothing stored (triggers, refused pushes) has nothing to commit.
    if (BatchBefore.empty() && !BatchTransaction)
    {
        InBatch = false;
        return LE_OK;
    }
    std::map<std::string, BeforeBatch, std::less<>> before;
    // Taken out of the global, which leaves it empty for the next batch whichever way this one
    // ends.
    before.swap(BatchBefore);
    // Has to run while InBatch is still true, or it would return without a BEGIN. If a create or
    // delete has already begun the transaction it is reused, even when no value was pushed.
    bool written = BeginBatchTransaction();
    InBatch = false;
    BatchTransaction = false;
    // Stops at the first failed write; the COMMIT is then skipped and the rollback below follows.
    for (auto entry = before.begin(); written && entry != before.end(); ++entry)
    {
        auto it = Resources.find(entry->first);
        // Deleted in the batch, or deleted and created again without a value.
        if (it == Resources.end() || !it->second.hasValue) continue;
        const hub_Resource& r = it->second;
        written =
            Stmts->push.Text(1, r.path).Text(2, hub_ValueJson(r.value)).Real(3, r.timestamp).Run();
    }
    if (written && Exec("COMMIT")) return LE_OK;
    // Nothing of the batch is on the disk (a full or failing disk): the transaction must not stay
    // open under the next batch, and the records take back the values the disk holds, so that
    // what the Data Hub answers from now on is what survives a restart.
    if (!sqlite3_get_autocommit(Db)) Exec("ROLLBACK");
    for (auto& [path, was] : before)
    {
        auto it = Resources.find(path);
        if (it == Resources.end()) continue;
        it->second.hasValue = was.hasValue;
        it->second.value = was.value;
        it->second.timestamp = was.timestamp;
    }
    LE_ERROR("A batch of pushes into %zu resources was not written to the disk; rolled back",
             before.size());
    return LE_FAULT;
}

// resourcePtr may be null, which makes this a test of whether the path exists. Otherwise it
// receives a copy that later changes do not touch.
le_result_t hub_Get(std::string_view path, hub_Resource* resourcePtr)
{
    auto it = Resources.find(path);
    if (it == Resources.end()) return LE_NOT_FOUND;
    if (resourcePtr) *resourcePtr = it->second;
    return LE_OK;
}

std::vector<hub_Resource> hub_List(std::string_view prefix)
{
    std::vector<hub_Resource> out;
    // Paths sharing a prefix stand together in the sorted map, so the walk starts at the first
    // path not below the prefix and ends at the first mismatch. An empty prefix lists everything.
    for (auto it = Resources.lower_bound(prefix);
         it != Resources.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    {
        out.push_back(it->second);
    }
    return out;
}

// The path need not exist yet and is not checked. The current value is not delivered here;
// hub_InitialValue fetches it.
uint64_t hub_AddHandler(std::string_view path, io_DataType_t type, hub_PushFunc_t func,
                        void* contextPtr)
{
    uint64_t id = NextId++;
    Handlers[id] = Handler{std::string(path), type, func, contextPtr};
    HandlersByPath.emplace(std::string(path), id);
    return id;
}

void hub_RemoveHandler(uint64_t handlerId)
{
    auto it = Handlers.find(handlerId);
    if (it == Handlers.end()) return;
    // The index entry goes first, since the path to find it by is held in the handler. Several
    // handlers can share a path, so the id picks the right one.
    auto range = HandlersByPath.equal_range(it->second.path);
    for (auto p = range.first; p != range.second; ++p)
    {
        if (p->second == handlerId)
        {
            HandlersByPath.erase(p);
            break;
        }
    }
    Handlers.erase(it);
}

// Gives a new handler its starting value: the last pushed one with its own time, or else the
// default stamped with the current time. This holds for outputs of exactly the asked type. When it
// returns false, the two results are left as they were.
bool hub_InitialValue(std::string_view path, io_DataType_t type, hub_Value* valuePtr,
                      double* timestampPtr)
{
    auto it = Resources.find(path);
    if (it == Resources.end() || type == IO_DATA_TYPE_TRIGGER) return false;
    const hub_Resource& r = it->second;
    if (r.kind != HUB_OUTPUT || r.type != type) return false;
    if (r.hasValue)
    {
        *valuePtr = r.value;
        *timestampPtr = r.timestamp;
        return true;
    }
    if (r.hasDefault)
    {
        *valuePtr = r.defaultValue;
        *timestampPtr = Now();
        return true;
    }
    return false;
}

// Hears pushes from now on; existing resources are not replayed.
uint64_t hub_AddWatch(std::string_view prefix, hub_PushFunc_t func, void* contextPtr)
{
    uint64_t id = NextId++;
    Watches[id] = Watch{std::string(prefix), func, contextPtr};
    return id;
}

void hub_RemoveWatch(uint64_t watchId)
{
    Watches.erase(watchId);
}

// An unknown id is ignored. A null func ends the change notices while pushes are still delivered.
void hub_WatchChanges(uint64_t watchId, hub_ChangeFunc_t func)
{
    auto it = Watches.find(watchId);
    if (it != Watches.end()) it->second.changeFunc = func;
}

// The text stored in the database and read back by FromJson. A trigger, having no value, gives an
// empty text.
std::string hub_ValueJson(const hub_Value& value)
{
    switch (value.type)
    {
        case IO_DATA_TYPE_BOOLEAN:
            return value.boolean ? "true" : "false";
        case IO_DATA_TYPE_NUMERIC:
        {
            // The shortest text that reads back as the same double.
            char buf[64];
            // The shortest form of a double takes far fewer than 64 characters, so the result code
            // needs no check. 0.1 gives "0.1".
            auto res = std::to_chars(buf, buf + sizeof buf, value.number);
            return std::string(buf, res.ptr);
        }
        case IO_DATA_TYPE_STRING:
            // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
            return nlohmann::json(value.text)
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case IO_DATA_TYPE_JSON:
            return value.text;
        default:
            return "";
    }
}

// Reads plain text, not JSON, for strings: abc is the string abc, without quotes. Booleans must be
// exactly true or false, and a trigger takes an empty text.
le_result_t hub_ParseValue(io_DataType_t type, std::string_view text, hub_Value* valuePtr)
{
    // Filled apart from *valuePtr, which is written only on success.
    hub_Value v;
    v.type = type;
    switch (type)
    {
        case IO_DATA_TYPE_TRIGGER:
            if (!text.empty()) return LE_FORMAT_ERROR;
            break;
        case IO_DATA_TYPE_BOOLEAN:
            if (text == "true")
                v.boolean = true;
            else if (text == "false")
                v.boolean = false;
            else
                return LE_FORMAT_ERROR;
            break;
        case IO_DATA_TYPE_NUMERIC:
        {
            // strtod needs a terminated text, which a string_view does not promise.
            std::string s(text);
            char* end = nullptr;
            errno = 0;
            v.number = strtod(s.c_str(), &end);
            // strtod skips leading blanks and stops at the first character it cannot use, so " 5"
            // is caught by isspace and "5x" by *end. An empty text leaves *end at the terminator
            // and needs its own test. "nan", "inf" and an overflowing "1e999" fail isfinite.
            if (s.empty() || *end != '\0' || isspace(static_cast<unsigned char>(s[0])) ||
                !std::isfinite(v.number))
            {
                return LE_FORMAT_ERROR;
            }
            break;
        }
        case IO_DATA_TYPE_STRING:
            v.text = text;
            if (v.text.size() > IO_MAX_STRING_VALUE_LEN) return LE_OVERFLOW;
            break;
        case IO_DATA_TYPE_JSON:
            v.text = text;
            if (v.text.size() > IO_MAX_STRING_VALUE_LEN) return LE_OVERFLOW;
            if (!nlohmann::json::accept(v.text)) return LE_FORMAT_ERROR;
            break;
        default:
            return LE_FORMAT_ERROR;
    }
    *valuePtr = std::move(v);
    return LE_OK;
}

// Null for a type outside the table.
const char* hub_TypeName(io_DataType_t type)
{
    return ValidType(type) ? TypeNames[type] : nullptr;
}

// The match is exact, case included. *typePtr is left alone when the name is unknown.
bool hub_TypeFromName(std::string_view name, io_DataType_t* typePtr)
{
    for (uint32_t i = 0; i <= IO_DATA_TYPE_JSON; i++)
    {
        if (name == TypeNames[i])
        {
            *typePtr = static_cast<io_DataType_t>(i);
            return true;
        }
    }
    return false;
}
