// The resource tree through the io client, served in process.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "hub.h"
#include "io.h"
#include "test_support.h"

namespace
{
// Exercises the Data Hub from both sides: io_ calls act as a client, hub_ calls push, read and
// list directly, and each test compares what one side did with what the other reports. The hub
// calls take no handle, so they work on one hub per process, which has to be opened before use and
// closed before it is reopened. Tests on HubTest get it in memory; the store tests open a file,
// close it and open it again to see what was kept. Push handlers append what they receive to a
// Seen as text. For the rollback test, a SQLite VFS shim sits under the hub and refuses writes on
// demand.
struct Seen
{
    std::vector<std::string> values;
};

void OnBool(double, bool v, void* ctx)
{
    static_cast<Seen*>(ctx)->values.push_back(v ? "true" : "false");
}
void OnNumber(double, double v, void* ctx)
{
    // std::to_string prints six decimals, so 3 would be recorded as "3.000000".
    static_cast<Seen*>(ctx)->values.push_back(std::to_string(v));
}
void OnString(double, const char* v, void* ctx)
{
    static_cast<Seen*>(ctx)->values.push_back(v);
}
void OnTrigger(double ts, void* ctx)
{
    // The trigger test pushes with timestamp 0, so a positive time here shows that 0 is replaced
    // before handlers run.
    EXPECT_GT(ts, 0);
    static_cast<Seen*>(ctx)->values.push_back("trigger");
}

io_Value Bool(bool b)
{
    io_Value v;
    v.type = IO_DATA_TYPE_BOOLEAN;
    v.boolean = b;
    return v;
}

// Opens an in-memory hub for each test and closes it afterwards, so tests can use the same paths
// without seeing each other's resources.
class HubTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        io_UseInProcessHub(":memory:");
        io_ConnectService();
    }
    void TearDown() override { hub_Close(); }
};

// Describes the second create only; the first is a numeric output in "s" for every case. The name
// becomes the test's suffix, so it has to be unique and made of characters GoogleTest accepts.
struct CreateCase
{
    const char* name;
    bool secondOutput;
    io_DataType_t secondType;
    const char* secondUnits;
    le_result_t expected;
};

class HubCreateTest : public HubTest, public ::testing::WithParamInterface<CreateCase>
{
};

TEST_P(HubCreateTest, SecondCreateOfAnExistingPath)
{
    const CreateCase& c = GetParam();
    ASSERT_EQ(io_CreateOutput("a/period", IO_DATA_TYPE_NUMERIC, "s"), LE_OK);
    // Gives the first resource a value, so that a second create which replaced or reset it would
    // show in the checks below.
    io_PushNumeric("a/period", 0, 7);
    // Both functions share one signature, so the case's flag can pick between them and the call
    // below stays the same.
    auto create = c.secondOutput ? io_CreateOutput : io_CreateInput;
    EXPECT_EQ(create("a/period", c.secondType, c.secondUnits), c.expected);
    // Whatever the second create said, the first resource keeps its value.
    hub_Resource r;
    ASSERT_EQ(hub_Get("a/period", &r), LE_OK);
    EXPECT_EQ(r.type, IO_DATA_TYPE_NUMERIC);
    EXPECT_TRUE(r.hasValue);
    EXPECT_EQ(r.value.number, 7);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubCreateTest,
    ::testing::Values(CreateCase{"Same", true, IO_DATA_TYPE_NUMERIC, "s", LE_OK},
                      CreateCase{"OtherKind", false, IO_DATA_TYPE_NUMERIC, "s", LE_DUPLICATE},
                      CreateCase{"OtherType", true, IO_DATA_TYPE_STRING, "s", LE_DUPLICATE},
                      CreateCase{"OtherUnits", true, IO_DATA_TYPE_NUMERIC, "ms", LE_DUPLICATE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubTest, PathsThatAreNotPathsAreRefused)
{
    // Each entry breaks the path form in its own way: empty, leading slash, trailing slash, empty
    // segment, parent segment, space, semicolon.
    for (const char* path : {"", "/lead", "trail/", "a//b", "a/../b", "sp ace", "semi;colon"})
    {
        EXPECT_EQ(io_CreateInput(path, IO_DATA_TYPE_STRING, ""), LE_BAD_PARAMETER) << path;
    }
    EXPECT_EQ(io_CreateInput("sensors/E0123abcd/data", IO_DATA_TYPE_JSON, ""), LE_OK);
    // 79 characters is the longest path accepted; the death test at the end shows 80 ending the
    // client.
    EXPECT_EQ(io_CreateInput(std::string(79, 'p').c_str(), IO_DATA_TYPE_JSON, ""), LE_OK);
}

TEST_F(HubTest, NewHandlerGetsTheCurrentValueElseTheDefault)
{
    io_CreateOutput("s/enable", IO_DATA_TYPE_BOOLEAN, "");
    // Only a default exists at this point, so the handler's first call can take its value from
    // nowhere else.
    io_SetBooleanDefault("s/enable", true);
    Seen seen;
    auto ref = io_AddBooleanPushHandler("s/enable", OnBool, &seen);
    ASSERT_NE(ref, nullptr);
    // The check follows the add directly, with no event loop run between, so the handler must have
    // been called before the add returned.
    EXPECT_EQ(seen.values, (std::vector<std::string>{"true"}));

    ASSERT_EQ(hub_Push("s/enable", 0, Bool(false)), LE_OK);
    EXPECT_EQ(seen.values.back(), "false");
    io_RemoveBooleanPushHandler(ref);

    Seen later;
    io_AddBooleanPushHandler("s/enable", OnBool, &later);
    // The pushed false wins over the default, which is still true.
    EXPECT_EQ(later.values, (std::vector<std::string>{"false"}));
}

// Four handlers stay silent at add time for different reasons: a trigger holds no value, an
// input's 3 is not replayed, the string output has neither value nor default, and the last path
// has no resource.
TEST_F(HubTest, NoValueAtAddForTriggersInputsAndEmptyOutputs)
{
    io_CreateOutput("t/learn", IO_DATA_TYPE_TRIGGER, "");
    io_CreateInput("t/value", IO_DATA_TYPE_NUMERIC, "");
    io_PushNumeric("t/value", 0, 3);
    io_CreateOutput("t/desc", IO_DATA_TYPE_STRING, "");
    Seen seen;
    io_AddTriggerPushHandler("t/learn", OnTrigger, &seen);
    io_AddNumericPushHandler("t/value", OnNumber, &seen);
    io_AddStringPushHandler("t/desc", OnString, &seen);
    // A handler on a path that does not exist yet waits for it.
    io_AddStringPushHandler("t/later", OnString, &seen);
    EXPECT_TRUE(seen.values.empty());

    io_Value trigger;
    ASSERT_EQ(hub_Push("t/learn", 0, trigger), LE_OK);
    EXPECT_EQ(seen.values, (std::vector<std::string>{"trigger"}));
}

struct PushCase
{
    const char* name;
    io_DataType_t resourceType;
    io_Value value;
    le_result_t expected;
};

// Builds a value of any type but boolean, for which Bool sets the field; arguments left out give 0
// and an empty text.
io_Value Val(io_DataType_t type, double n = 0, const std::string& text = "")
{
    io_Value v;
    v.type = type;
    v.number = n;
    v.text = text;
    return v;
}

class HubPushTest : public HubTest, public ::testing::WithParamInterface<PushCase>
{
};

TEST_P(HubPushTest, ValueIsCheckedAgainstTheResource)
{
    const PushCase& c = GetParam();
    ASSERT_EQ(io_CreateInput("x", c.resourceType, ""), LE_OK);
    EXPECT_EQ(hub_Push("x", 0, c.value), c.expected);
    hub_Resource r;
    hub_Get("x", &r);
    // A refused push leaves the resource without a value, and so does an accepted trigger, which
    // is passed on but not stored.
    EXPECT_EQ(r.hasValue, c.expected == LE_OK && c.resourceType != IO_DATA_TYPE_TRIGGER);
}

// The 50000 and 50001 character strings sit on either side of the length limit, which has its own
// result, LE_OVERFLOW. A wrong type, a number that is not finite and broken JSON share
// LE_FORMAT_ERROR. "{}" is valid JSON yet refused as a string, so the value's type is compared and
// not just its text.
INSTANTIATE_TEST_SUITE_P(
    Cases, HubPushTest,
    ::testing::Values(
        PushCase{"Numeric", IO_DATA_TYPE_NUMERIC, Val(IO_DATA_TYPE_NUMERIC, 1.5), LE_OK},
        PushCase{"BooleanIntoNumeric", IO_DATA_TYPE_NUMERIC, Bool(true), LE_FORMAT_ERROR},
        PushCase{"Infinity", IO_DATA_TYPE_NUMERIC, Val(IO_DATA_TYPE_NUMERIC, 1.0 / 0.0),
                 LE_FORMAT_ERROR},
        PushCase{"Json", IO_DATA_TYPE_JSON, Val(IO_DATA_TYPE_JSON, 0, "{\"a\":1}"), LE_OK},
        PushCase{"BrokenJson", IO_DATA_TYPE_JSON, Val(IO_DATA_TYPE_JSON, 0, "{\"a\":"),
                 LE_FORMAT_ERROR},
        PushCase{"StringIntoJson", IO_DATA_TYPE_JSON, Val(IO_DATA_TYPE_STRING, 0, "{}"),
                 LE_FORMAT_ERROR},
        PushCase{"LongestString", IO_DATA_TYPE_STRING,
                 Val(IO_DATA_TYPE_STRING, 0, std::string(50000, 'x')), LE_OK},
        PushCase{"StringTooLong", IO_DATA_TYPE_STRING,
                 Val(IO_DATA_TYPE_STRING, 0, std::string(50001, 'x')), LE_OVERFLOW},
        PushCase{"Trigger", IO_DATA_TYPE_TRIGGER, Val(IO_DATA_TYPE_TRIGGER), LE_OK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubTest, DeletedPathWorksAsNewWhenCreatedAgain)
{
    io_CreateOutput("d/x", IO_DATA_TYPE_NUMERIC, "");
    io_SetNumericDefault("d/x", 5);
    io_PushNumeric("d/x", 0, 9);
    io_DeleteResource("d/x");
    io_DeleteResource("d/x");  // absent: routine
    EXPECT_EQ(hub_Get("d/x", nullptr), LE_NOT_FOUND);
    // A different type is accepted here, though on an existing path it gives LE_DUPLICATE: nothing
    // of the old resource takes part in the check.
    ASSERT_EQ(io_CreateOutput("d/x", IO_DATA_TYPE_STRING, ""), LE_OK);
    hub_Resource r;
    hub_Get("d/x", &r);
    // Neither the 9 pushed nor the default 5 set before the delete carries over to the new
    // resource.
    EXPECT_FALSE(r.hasValue);
    EXPECT_FALSE(r.hasDefault);
}

// A handler that tears down what it was called for, as the add-on selection does.
struct Teardown
{
    io_StringPushHandlerRef_t self;
    io_StringPushHandlerRef_t other;
    int calls = 0;
};

void RemoveBoth(double, const char*, void* ctx)
{
    auto* t = static_cast<Teardown*>(ctx);
    t->calls++;
    if (t->self == nullptr) return;  // the call at add time
    // The other handler goes first, while the push that called this one is still running, so the
    // push must not go on to call it. Removing itself and deleting the resource then take away
    // everything the push was working on.
    io_RemoveStringPushHandler(t->other);
    io_RemoveStringPushHandler(t->self);
    io_DeleteResource("r/x");
}

TEST_F(HubTest, HandlersMayRemoveHandlersAndDeleteTheResourceDuringAPush)
{
    io_CreateOutput("r/x", IO_DATA_TYPE_STRING, "");
    Teardown a, b;
    a.self = io_AddStringPushHandler("r/x", RemoveBoth, &a);
    b.self = io_AddStringPushHandler("r/x", RemoveBoth, &b);
    a.other = b.self;
    b.other = a.self;
    ASSERT_EQ(hub_Push("r/x", 0, Val(IO_DATA_TYPE_STRING, 0, "go")), LE_OK);
    // Whichever handler runs first removes the other, so the sum is 1 in either calling order.
    EXPECT_EQ(a.calls + b.calls, 1);
}

TEST_F(HubTest, ValuesAsJsonText)
{
    EXPECT_EQ(hub_ValueJson(Bool(true)), "true");
    EXPECT_EQ(hub_ValueJson(Val(IO_DATA_TYPE_NUMERIC, 21.5)), "21.5");
    // Numbers come out in their short form: 5 without a decimal point, and 0.1 without the digits
    // of its binary approximation.
    EXPECT_EQ(hub_ValueJson(Val(IO_DATA_TYPE_NUMERIC, 5)), "5");
    EXPECT_EQ(hub_ValueJson(Val(IO_DATA_TYPE_NUMERIC, 0.1)), "0.1");
    EXPECT_EQ(hub_ValueJson(Val(IO_DATA_TYPE_STRING, 0, "a\"b\n")), "\"a\\\"b\\n\"");
    // JSON text is passed through as it stands, inner spaces included, where a string is quoted
    // and escaped.
    EXPECT_EQ(hub_ValueJson(Val(IO_DATA_TYPE_JSON, 0, "{ \"k\" : 1 }")), "{ \"k\" : 1 }");
}

TEST(HubStoreTest, EverythingSurvivesAReopen)
{
    TempRoot root;
    std::string db = root.Path("hub.db");
    ASSERT_EQ(hub_Open(db), LE_OK);
    hub_Create(HUB_OUTPUT, "s/desc", IO_DATA_TYPE_STRING, "");
    hub_SetDefault("s/desc", Val(IO_DATA_TYPE_STRING, 0, "default"));
    hub_Push("s/desc", 0, Val(IO_DATA_TYPE_STRING, 0, "kitchen"));
    hub_Create(HUB_OUTPUT, "s/learn", IO_DATA_TYPE_TRIGGER, "");
    hub_MarkOptional("s/learn");
    hub_Create(HUB_INPUT, "s/temp", IO_DATA_TYPE_NUMERIC, "C");
    hub_Push("s/temp", 12.5, Val(IO_DATA_TYPE_NUMERIC, -3.25));
    hub_Close();

    ASSERT_EQ(hub_Open(db), LE_OK);
    auto all = hub_List("s/");
    // The indexes below rely on the order desc, learn, temp, which is both the order of creation
    // and the alphabetical one.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, "s/desc");
    EXPECT_EQ(all[0].value.text, "kitchen");
    EXPECT_EQ(all[0].defaultValue.text, "default");
    EXPECT_TRUE(all[1].optional);
    EXPECT_EQ(all[2].units, "C");
    // -3.25 and 12.5 are exact in binary, so comparing with == is sound after a round trip through
    // the database.
    EXPECT_EQ(all[2].value.number, -3.25);
    EXPECT_EQ(all[2].timestamp, 12.5);
    hub_Close();
}

// A batch writes each resource once, at its end: the last of its values with that value's time;
// a resource deleted in the batch stays gone, one created again holds no value, a batch of
// creations alone commits them, and a batch still open when the Data Hub closes reaches the disk
// too.
TEST(HubStoreTest, ABatchWritesTheLastValueOfEachResource)
{
    TempRoot root;
    std::string db = root.Path("hub.db");
    ASSERT_EQ(hub_Open(db), LE_OK);
    ASSERT_EQ(hub_Create(HUB_INPUT, "s/temp", IO_DATA_TYPE_NUMERIC, "C"), LE_OK);
    ASSERT_EQ(hub_Create(HUB_INPUT, "s/gone", IO_DATA_TYPE_NUMERIC, "C"), LE_OK);
    ASSERT_EQ(hub_Create(HUB_INPUT, "s/again", IO_DATA_TYPE_NUMERIC, "C"), LE_OK);
    hub_BeginBatch();
    // Pushes 21 to 25 at times 1 to 5, all onto one resource within the batch.
    for (int i = 1; i <= 5; i++)
        ASSERT_EQ(hub_Push("s/temp", i, Val(IO_DATA_TYPE_NUMERIC, 20 + i)), LE_OK);
    ASSERT_EQ(hub_Push("s/gone", 1, Val(IO_DATA_TYPE_NUMERIC, 1)), LE_OK);
    // The value pushed just before is still waiting for the end of the batch, which must cope with
    // its resource being gone.
    ASSERT_EQ(hub_Delete("s/gone"), LE_OK);
    ASSERT_EQ(hub_Push("s/again", 1, Val(IO_DATA_TYPE_NUMERIC, 1)), LE_OK);
    ASSERT_EQ(hub_Delete("s/again"), LE_OK);
    // Same path and type as before the delete, so a waiting value kept by path alone would end up
    // on the new resource; hasValue is checked for this after the reopen.
    ASSERT_EQ(hub_Create(HUB_INPUT, "s/again", IO_DATA_TYPE_NUMERIC, "C"), LE_OK);
    EXPECT_EQ(hub_EndBatch(), LE_OK);
    // A batch that only creates commits too.
    hub_BeginBatch();
    ASSERT_EQ(hub_Create(HUB_INPUT, "s/made", IO_DATA_TYPE_NUMERIC, "C"), LE_OK);
    EXPECT_EQ(hub_EndBatch(), LE_OK);
    // This batch is left open on purpose: hub_Close has to finish it. After the reopen, 26 at time
    // 6 proves that it did, since the first batch ended with 25 at time 5.
    hub_BeginBatch();
    ASSERT_EQ(hub_Push("s/temp", 6, Val(IO_DATA_TYPE_NUMERIC, 26)), LE_OK);
    hub_Close();

    ASSERT_EQ(hub_Open(db), LE_OK);
    hub_Resource r;
    ASSERT_EQ(hub_Get("s/temp", &r), LE_OK);
    EXPECT_EQ(r.value.number, 26);
    EXPECT_EQ(r.timestamp, 6);
    EXPECT_EQ(hub_Get("s/gone", &r), LE_NOT_FOUND);
    ASSERT_EQ(hub_Get("s/again", &r), LE_OK);
    EXPECT_FALSE(r.hasValue);
    EXPECT_EQ(hub_Get("s/made", &r), LE_OK);
    hub_Close();
}

// A disk that stops taking writes, for the COMMIT at the end of a batch: a VFS in front of the
// default one whose files refuse every write while FailWrites is set.
bool FailWrites = false;
// The VFS that does the real work. It also marks the shim as registered once it is not null.
sqlite3_vfs* RealVfs = nullptr;

// SQLite allocates szOsFile bytes for each open file and hands them over as a sqlite3_file. The
// base therefore has to be the first member for the casts between the two types to hold.
struct ShimFile
{
    sqlite3_file base;
    sqlite3_file* real;  // allocated after this record
};

sqlite3_file* Real(sqlite3_file* f)
{
    return reinterpret_cast<ShimFile*>(f)->real;
}

// The flag is read at every write, so a test can switch failures on and off while the database
// stays open. A refused write never reaches the real file.
int ShimWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset)
{
    if (FailWrites) return SQLITE_IOERR_WRITE;
    return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
}

// Every other method goes to the real file.
sqlite3_io_methods ShimMethods()
{
    sqlite3_io_methods m = {};
    // Version 2 includes the shared memory methods that write-ahead logging needs, but not the
    // memory-mapping pair of version 3, which stays null from the initialisation above.
    m.iVersion = 2;
    m.xClose = [](sqlite3_file* f)
    { return Real(f)->pMethods ? Real(f)->pMethods->xClose(Real(f)) : SQLITE_OK; };
    m.xRead = [](sqlite3_file* f, void* d, int n, sqlite3_int64 o)
    { return Real(f)->pMethods->xRead(Real(f), d, n, o); };
    m.xWrite = ShimWrite;
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size)
    { return Real(f)->pMethods->xTruncate(Real(f), size); };
    m.xSync = [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size)
    { return Real(f)->pMethods->xFileSize(Real(f), size); };
    m.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out)
    { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg)
    { return Real(f)->pMethods->xFileControl(Real(f), op, arg); };
    m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f)
    { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); };
    m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out)
    { return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out); };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags)
    { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); };
    m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int del)
    { return Real(f)->pMethods->xShmUnmap(Real(f), del); };
    return m;
}

// Every open shim file points at this table, so it has to outlive them all.
const sqlite3_io_methods SHIM_METHODS = ShimMethods();

// Puts the shim in front of SQLite's default VFS, once per process. It stays the default for
// databases opened later, which work as usual while FailWrites is false.
void UseFailingDisk()
{
    // SQLite keeps the pointer it is given at registration, so the record must not live on the
    // stack.
    static sqlite3_vfs vfs;
    if (RealVfs != nullptr) return;
    // Has to come before the registration below: afterwards the default would be the shim itself,
    // and its xOpen would call itself without end.
    RealVfs = sqlite3_vfs_find(nullptr);
    // The copy keeps the real VFS's other methods and its private data; only the name, the file
    // size and xOpen are replaced.
    vfs = *RealVfs;
    vfs.zName = "failing-disk";
    // Makes room for both records in one allocation: if ShimFile takes 16 bytes and the real file
    // 120, SQLite allocates 136.
    vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + RealVfs->szOsFile;
    vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags)
    {
        auto* shim = reinterpret_cast<ShimFile*>(f);
        // The real file starts at the first byte after the shim, in the space added to szOsFile.
        shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
        int rc = RealVfs->xOpen(RealVfs, name, shim->real, flags, outFlags);
        // SQLite calls xClose after an open, even a failed one, whenever pMethods is set.
        // Following the real file's pointer gives the shim the same need for closing.
        shim->base.pMethods = shim->real->pMethods ? &SHIM_METHODS : nullptr;
        return rc;
    };
    // The 1 makes this the default VFS, which is how it gets under hub_Open, whose only argument
    // is a path.
    sqlite3_vfs_register(&vfs, 1);
}

// A COMMIT that fails leaves nothing of its batch, on the disk or in what the Data Hub answers,
// and no transaction open under the next batch. Before, the values stayed in memory only and
// every later batch ran inside the failed transaction.
TEST(HubStoreTest, ABatchThatCannotBeWrittenIsRolledBack)
{
    // Must precede hub_Open, because a connection keeps the VFS it was opened with.
    UseFailingDisk();
    TempRoot root;
    LogCapture log;
    std::string db = root.Path("hub.db");
    ASSERT_EQ(hub_Open(db), LE_OK);
    ASSERT_EQ(hub_Create(HUB_INPUT, "s/temp", IO_DATA_TYPE_NUMERIC, "C"), LE_OK);
    // Stored outside a batch, this is the state the rollback has to return to.
    ASSERT_EQ(hub_Push("s/temp", 1, Val(IO_DATA_TYPE_NUMERIC, 20)), LE_OK);

    hub_BeginBatch();
    ASSERT_EQ(hub_Push("s/temp", 2, Val(IO_DATA_TYPE_NUMERIC, 21)), LE_OK);
    ASSERT_EQ(hub_Push("s/temp", 3, Val(IO_DATA_TYPE_NUMERIC, 22)), LE_OK);
    // Set after both pushes have been accepted, so the refusal meets the end of the batch.
    FailWrites = true;
    EXPECT_EQ(hub_EndBatch(), LE_FAULT);
    FailWrites = false;
    hub_Resource r;
    ASSERT_EQ(hub_Get("s/temp", &r), LE_OK);
    // Back to 20 at time 1, not 22 at time 3: the values held in memory are undone along with the
    // transaction.
    EXPECT_EQ(r.value.number, 20);
    EXPECT_EQ(r.timestamp, 1);
    // The message counts resources, not pushes: two pushes into s/temp make 1.
    EXPECT_TRUE(log.Contains(
        "A batch of pushes into 1 resources was not written to the disk; rolled back"));

    // The next batch has a transaction of its own, and reaches the disk.
    hub_BeginBatch();
    ASSERT_EQ(hub_Push("s/temp", 4, Val(IO_DATA_TYPE_NUMERIC, 23)), LE_OK);
    EXPECT_EQ(hub_EndBatch(), LE_OK);
    hub_Close();
    ASSERT_EQ(hub_Open(db), LE_OK);
    ASSERT_EQ(hub_Get("s/temp", &r), LE_OK);
    EXPECT_EQ(r.value.number, 23);
    hub_Close();
}

// EXPECT_EXIT runs its statement in a child process, so the exit ends only that child and the next
// limit can be tried. The text is matched against the child's standard error.
TEST(HubClientDeathTest, LimitsEndTheClient)
{
    io_UseInProcessHub(":memory:");
    io_CreateInput("x", IO_DATA_TYPE_STRING, "");
    // One character over the limit. hub_Push answers this length with LE_OVERFLOW, while the io
    // client ends its process with code 1.
    std::string longText(50001, 'x');
    std::string longPath(80, 'p');
    EXPECT_EXIT(io_PushString("x", 0, longText.c_str()), ::testing::ExitedWithCode(1),
                "over 50000");
    EXPECT_EXIT(io_CreateInput(longPath.c_str(), IO_DATA_TYPE_STRING, ""),
                ::testing::ExitedWithCode(1), "over 79");
    // The units are 24 characters long, one more than allowed.
    EXPECT_EXIT(io_CreateInput("y", IO_DATA_TYPE_STRING, "123456789012345678901234"),
                ::testing::ExitedWithCode(1), "over 23");
}
}  // namespace
