// dhub: the Data Hub from the command line, acting as the cloud does.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "dhub_wire.h"
#include "hub.h"
#include "le_event.h"
#include "le_log.h"
#include "le_msg.h"
#include "le_root.h"
#include "quenmira_version.h"

namespace
{
enum Exit
{
    ExitOk = 0,
    ExitNotFound = 1,   // no such resource; watch timed out
    ExitNoValue = 2,    // get: the resource has no value
    ExitRefused = 3,    // a value, type, path or kind the Data Hub refuses
    ExitNoDataHub = 4,  // datahubd is not there
};

le_msg_SessionRef_t Session = nullptr;
// The reply buffer of every request made through Call. Requests run one after another, and each
// reply is read out before the next request reuses the buffer.
std::vector<uint8_t> Reply;

int Connect()
{
    le_result_t r = le_msg_TryConnect(dhub_wire::ServiceName, dhub_wire::Protocol, &Session);
    if (r == LE_OK) return ExitOk;
    fprintf(stderr, "dhub: cannot reach the Data Hub at %s (is datahubd running?)\n",
            le_root_Path(std::string("/run/quenmira/") + dhub_wire::ServiceName + ".sock").c_str());
    return ExitNoDataHub;
}

// Prints the failure itself, so callers only return ExitNoDataHub. r may be null when the reply
// carries nothing to read, as in Watch.
bool Call(le_pack_Writer& w, le_pack_Reader* r)
{
    if (le_msg_RequestSync(Session, w, Reply, r) == LE_OK) return true;
    fprintf(stderr, "dhub: the Data Hub went away\n");
    return false;
}

struct Entry
{
    std::string path;
    uint8_t kind = 0;
    uint32_t type = 0;
    std::string units;
    bool hasValue = false;
    std::string value;
    double timestamp = 0;
    bool hasDefault = false;
    std::string defaultValue;
    bool optional = false;
};

// Reads the fields in the order they stand in the reply and stops at the first that does not
// unpack. The path is not among them: List reads it just before, and Get knows it already.
bool ReadEntry(le_pack_Reader& r, Entry* e)
{
    return r.U8(e->kind) && r.U32(e->type) && r.String(e->units, 1024) && r.Bool(e->hasValue) &&
           r.String(e->value, dhub_wire::MaxJsonText) && r.Double(e->timestamp) &&
           r.Bool(e->hasDefault) && r.String(e->defaultValue, dhub_wire::MaxJsonText) &&
           r.Bool(e->optional);
}

const char* TypeName(uint32_t type)
{
    // The type comes from the wire unchecked; hub_TypeName gives null for a number past the last
    // type, which is shown as "?".
    const char* name = hub_TypeName(static_cast<io_DataType_t>(type));
    return name ? name : "?";
}

// Fetches the list in pages. Each reply holds a flag for more, a count and that many entries; the
// last path printed goes into the next request as the point to continue after. An entry that does
// not unpack ends the listing with ExitNoDataHub, after the lines already printed.
int List(const std::string& prefix)
{
    std::string after;
    for (;;)
    {
        le_pack_Writer w = le_msg_NewRequest(Session, dhub_wire::List);
        w.String(prefix, 1024);
        w.String(after, 1024);
        le_pack_Reader r;
        if (!Call(w, &r)) return ExitNoDataHub;
        bool more = false;
        uint32_t count = 0;
        r.Bool(more);
        r.U32(count);
        for (uint32_t i = 0; i < count; i++)
        {
            Entry e;
            if (!r.String(e.path, 1024) || !ReadEntry(r, &e)) return ExitNoDataHub;
            // A stored value goes before the default; "-" stands for a resource that has neither.
            const std::string& shown =
                e.hasValue ? e.value : (e.hasDefault ? e.defaultValue : std::string("-"));
            printf("%s\t%s\t%s\t%s\t%s\n", e.path.c_str(), e.kind ? "output" : "input",
                   TypeName(e.type), e.units.c_str(), shown.c_str());
            after = e.path;
        }
        if (!more) return ExitOk;
    }
}

int Get(const std::string& path)
{
    le_pack_Writer w = le_msg_NewRequest(Session, dhub_wire::Get);
    w.String(path, 1024);
    le_pack_Reader r;
    if (!Call(w, &r)) return ExitNoDataHub;
    // Starts as a failure, so that success has to come from the reply.
    int32_t result = LE_FAULT;
    r.I32(result);
    if (result != LE_OK)
    {
        fprintf(stderr, "dhub: no such resource: %s\n", path.c_str());
        return ExitNotFound;
    }
    Entry e;
    if (!ReadEntry(r, &e)) return ExitNoDataHub;
    if (e.hasValue)
    {
        printf("%s\n", e.value.c_str());
        return ExitOk;
    }
    // The default counts as the value here, so ExitNoValue is left for a resource with neither.
    if (e.hasDefault)
    {
        printf("%s\n", e.defaultValue.c_str());
        return ExitOk;
    }
    fprintf(stderr, "dhub: %s has no value\n", path.c_str());
    return ExitNoValue;
}

// Turns a result of the Data Hub into an exit code: LE_NOT_FOUND gives 1, and everything else that
// is not LE_OK, such as LE_FORMAT_ERROR or LE_DUPLICATE, gives 3.
int ExitOf(int32_t result)
{
    if (result == LE_OK) return ExitOk;
    return result == LE_NOT_FOUND ? ExitNotFound : ExitRefused;
}

// The value comes as a list so that its absence can be told: no element pushes a trigger, one is
// the value, and more mean that text with spaces was not quoted.
int Push(const std::string& path, const std::vector<std::string>& value)
{
    if (value.size() > 1)
    {
        fprintf(stderr, "dhub: give the value as one argument (quote it)\n");
        return ExitRefused;
    }
    le_pack_Writer w = le_msg_NewRequest(Session, dhub_wire::Push);
    w.String(path, 1024);
    // Tells the Data Hub whether a value follows, which sets an empty text apart from no value at
    // all.
    w.Bool(!value.empty());
    const std::string text = value.empty() ? "" : value[0];
    // Checked before the request is sent, so that a value over the limit gets a message of its
    // own.
    if (text.size() > IO_MAX_STRING_VALUE_LEN)
    {
        fprintf(stderr, "dhub: value over %u characters\n", IO_MAX_STRING_VALUE_LEN);
        return ExitRefused;
    }
    w.String(text, IO_MAX_STRING_VALUE_LEN + 1);
    le_pack_Reader r;
    if (!Call(w, &r)) return ExitNoDataHub;
    int32_t result = LE_FAULT;
    std::string message;
    r.I32(result);
    r.String(message, dhub_wire::MaxMessageText);
    if (result != LE_OK) fprintf(stderr, "dhub: %s\n", message.c_str());
    return ExitOf(result);
}

// How far a watch has come: the pushes printed so far and the number to stop at, where 0 means no
// limit. It lives on the stack of Watch, which stays there while the loop runs.
struct WatchState
{
    long count = 0;
    long wanted = 0;
};

void OnWatchPush(le_msg_SessionRef_t, uint32_t msgId, le_pack_Reader& params, void* ctx)
{
    auto* st = static_cast<WatchState*>(ctx);
    dhub_wire::PushInfo push;
    // Other events, and pushes that do not unpack, are passed over without being counted.
    if (msgId != dhub_wire::PushEvent || !dhub_wire::ReadPushEvent(params, &push)) return;
    // More pushes can arrive before the loop tests the count again; with --count 2 a third is not
    // printed.
    if (st->wanted > 0 && st->count >= st->wanted) return;
    printf("%s\t%s\n", push.path.c_str(),
           push.type == IO_DATA_TYPE_TRIGGER ? "-" : push.valueJson.c_str());
    // Flushed line by line, so that a reader at the other end of a pipe sees each push as it
    // comes.
    fflush(stdout);
    st->count++;
}

// Ends the process from inside the event loop, since Watch waits only for the count or the timeout
// and would not notice a closed session.
void OnWatchClosed(le_msg_SessionRef_t, void*)
{
    fprintf(stderr, "dhub: the Data Hub went away\n");
    exit(ExitNoDataHub);
}

int Watch(const std::string& prefix, long count, double timeout)
{
    WatchState st;
    st.wanted = count;
    // Both handlers are in place before the request goes out, so that no push or close that
    // follows it can be missed.
    le_msg_SetEventHandler(Session, OnWatchPush, &st);
    le_msg_SetSessionCloseHandler(Session, OnWatchClosed, nullptr);
    le_pack_Writer w = le_msg_NewRequest(Session, dhub_wire::Watch);
    w.String(prefix, 1024);
    if (!Call(w, nullptr)) return ExitNoDataHub;
    auto done = [](void* c)
    {
        auto* s = static_cast<WatchState*>(c);
        return s->wanted > 0 && s->count >= s->wanted;
    };
    // The option accepts positive numbers only, so 0 means it was not given. Without a count
    // either, done stays false and the watch runs until the process is ended or the session
    // closes.
    if (timeout <= 0)
    {
        while (!done(&st))
            le_event_ServiceLoop(-1);
        return ExitOk;
    }
    // Seconds become whole milliseconds, so 1.5 waits 1500. Without a count the wait can only time
    // out, which gives exit code 1.
    return le_event_RunUntil(done, &st, static_cast<int>(timeout * 1000)) ? ExitOk : ExitNotFound;
}

// Creates the resource and its default in one request. A null defaultValue means no default, while
// a pointer to an empty string is a default that happens to be empty.
int Create(const std::string& kind, const std::string& path, const std::string& type,
           const std::string& units, const std::string* defaultValue)
{
    io_DataType_t dataType;
    if (!hub_TypeFromName(type, &dataType))
    {
        fprintf(stderr, "dhub: unknown type '%s' (trigger, boolean, numeric, string, json)\n",
                type.c_str());
        return ExitRefused;
    }
    le_pack_Writer w = le_msg_NewRequest(Session, dhub_wire::Create);
    // The command line admits only "input" and "output", so whatever is not "output" is an input.
    w.U8(kind == "output" ? HUB_OUTPUT : HUB_INPUT);
    w.String(path, 1024);
    w.U32(dataType);
    w.String(units, 1024);
    w.Bool(defaultValue != nullptr);
    w.String(defaultValue ? *defaultValue : "", IO_MAX_STRING_VALUE_LEN);
    // The writes above are not checked one by one; the writer remembers whether one of them went
    // over its limit.
    if (!w.Ok())
    {
        fprintf(stderr, "dhub: path, units or default too long\n");
        return ExitRefused;
    }
    le_pack_Reader r;
    if (!Call(w, &r)) return ExitNoDataHub;
    int32_t result = LE_FAULT;
    std::string message;
    r.I32(result);
    r.String(message, dhub_wire::MaxMessageText);
    if (result != LE_OK) fprintf(stderr, "dhub: %s\n", message.c_str());
    return ExitOf(result);
}

// Unlike Push and Create it reads no message: a refusal shows in the exit code alone.
int Delete(const std::string& path)
{
    le_pack_Writer w = le_msg_NewRequest(Session, dhub_wire::Delete);
    w.String(path, 1024);
    le_pack_Reader r;
    if (!Call(w, &r)) return ExitNoDataHub;
    int32_t result = LE_FAULT;
    r.I32(result);
    return ExitOf(result);
}
}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"dhub: read and push Data Hub resources as the cloud does"};
    app.set_version_flag("--version", "dhub " QUENMIRA_VERSION);
    app.require_subcommand(1);
    std::string root;
    app.add_option("--root", root, "device root (default: $QUENMIRA_ROOT, else /)");

    std::string prefix, path, kind, type, units, defaultValue;
    std::vector<std::string> value;
    long count = 0;
    double timeout = 0;

    auto* list = app.add_subcommand("list", "list resources: path, kind, type, units, value");
    list->add_option("prefix", prefix, "only paths that start with this");
    auto* get = app.add_subcommand("get", "print a resource's value as JSON");
    get->add_option("path", path)->required();
    auto* push = app.add_subcommand("push", "push a value into an output (none for a trigger)");
    push->add_option("path", path)->required();
    push->add_option("value", value, "true/false, a number, text, or JSON, by the output's type");
    auto* watch = app.add_subcommand("watch", "print path<TAB>value for every push");
    watch->add_option("prefix", prefix, "only paths that start with this");
    watch->add_option("--count", count, "exit 0 after this many pushes")
        ->check(CLI::PositiveNumber);
    watch->add_option("--timeout", timeout, "exit 1 after this many seconds")
        ->check(CLI::PositiveNumber);
    auto* create = app.add_subcommand("create", "create an input or output");
    create->add_option("kind", kind)->required()->check(CLI::IsMember({"input", "output"}));
    create->add_option("path", path)->required();
    create->add_option("type", type, "trigger, boolean, numeric, string or json")->required();
    create->add_option("--units", units);
    auto* def = create->add_option("--default", defaultValue);
    auto* del = app.add_subcommand("delete", "delete a resource (an absent one is fine)");
    del->add_option("path", path)->required();

    // Help, the version and usage errors return from here, before a connection is tried.
    CLI11_PARSE(app, argc, argv);
    // Must come before Connect, whose error message shows the socket's path under the root.
    if (!root.empty()) setenv("QUENMIRA_ROOT", root.c_str(), 1);
    // Failures are told on standard error in dhub's own words.
    le_log_SetFilterLevel(LE_LOG_EMERG);

    int rc = Connect();
    if (rc != ExitOk) return rc;
    // require_subcommand(1) lets exactly one subcommand through, so just one of these lines runs.
    if (*list) rc = List(prefix);
    if (*get) rc = Get(path);
    if (*push) rc = Push(path, value);
    if (*watch) rc = Watch(prefix, count, timeout);
    // The option's count, not its text, decides whether there is a default, so an empty one can
    // still be given.
    if (*create) rc = Create(kind, path, type, units, def->count() ? &defaultValue : nullptr);
    if (*del) rc = Delete(path);
    fflush(stdout);
    return rc;
}
