/*
 * Reads a YAML register map into a Map and refuses it at the first mistake, naming the line. Load
 * hands the file's text to Parse; ParseMap then goes down through ParseDevice and ParsePoint,
 * which fetch single values through small helpers such as Text, Whole and Choice. A mistake is
 * thrown as a Refusal from whatever depth it is found at, and Parse turns it into the error text.
 * Rules that span points or devices, such as unique names and no overlaps, are checked once the
 * parts concerned are parsed.
 */
#include "register_map.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace modbus_map
{

namespace
{
// Ties a word of the map to an enum value. Choice reads a table from word to value; NameOf and
// NamesOf give the words back for messages.
struct Named
{
    const char* name;
    int value;
};

constexpr Named KINDS[] = {{"holding", static_cast<int>(Kind::Holding)},
                           {"input", static_cast<int>(Kind::Input)},
                           {"coil", static_cast<int>(Kind::Coil)},
                           {"discrete", static_cast<int>(Kind::Discrete)}};
constexpr Named TYPES[] = {
    {"bool", static_cast<int>(Type::Bool)},     {"int16", static_cast<int>(Type::Int16)},
    {"uint16", static_cast<int>(Type::Uint16)}, {"int32", static_cast<int>(Type::Int32)},
    {"uint32", static_cast<int>(Type::Uint32)}, {"float32", static_cast<int>(Type::Float32)},
    {"int64", static_cast<int>(Type::Int64)},   {"float64", static_cast<int>(Type::Float64)},
    {"text", static_cast<int>(Type::Text)},
};
// The refusal in ParseMap spells these speeds out again, so the two lists have to change together.
constexpr uint32_t BAUDS[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};
// The highest slave address in Modbus; 0 is the broadcast address and gets no answer, hence
// ParseDevice's range from 1.
constexpr uint8_t MAX_SLAVE = 247;
// modbus/<device>/<point>/set stays within a Data Hub path.
constexpr size_t MAX_NAME = 32;

template <size_t N>
std::string NamesOf(const Named (&table)[N])
{
    std::string out;
    for (const Named& n : table)
        out += (out.empty() ? "" : ", ") + std::string(n.name);
    return out;
}

template <size_t N>
const char* NameOf(const Named (&table)[N], int value)
{
    for (const Named& n : table)
    {
        if (n.value == value) return n.name;
    }
    return "?";
}

// A refusal, with the line of the node it is about.
struct Refusal
{
    int line;
    std::string text;
};

int LineOf(const YAML::Node& node)
{
    // yaml-cpp counts lines from 0.
    return node.Mark().line + 1;
}

// Ends parsing by an exception that Parse catches. Being noreturn lets Flag and Choice end with a
// call to it and no return value.
[[noreturn]] void Refuse(const YAML::Node& at, const std::string& text)
{
    throw Refusal{LineOf(at), text};
}

// A misspelt key is refused here; otherwise it would be passed over and the default used without a
// word.
void OnlyKeys(const YAML::Node& node, const std::set<std::string>& keys, const std::string& what)
{
    if (!node.IsMap()) Refuse(node, what + ": a mapping of keys was expected");
    for (const auto& kv : node)
    {
        const std::string key = kv.first.Scalar();
        if (!kv.first.IsScalar() || keys.count(key) == 0)
            Refuse(kv.first, what + ": unknown key '" + key + "'");
    }
}

std::string Text(const YAML::Node& node, const std::string& what)
{
    // A key with nothing after it is null to yaml-cpp, not a scalar, and is refused too.
    if (!node.IsScalar()) Refuse(node, what + ": a value was expected");
    return node.Scalar();
}

// A whole number from lo to hi.
long long Whole(const YAML::Node& node, const std::string& what, long long lo, long long hi)
{
    const std::string text = Text(node, what);
    long long value = 0;
    size_t used = 0;
    try
    {
        // Base 0: also 0x hex, as register tables often give addresses.
        value = std::stoll(text, &used, 0);
    }
    catch (const std::exception&)
    {
        used = 0;
    }
    // used is how much of the text was taken: 12ab gives 2 of 4 and is refused. With base 0, 0x10
    // is 16 and a leading 0 means octal, so 010 is 8.
    if (used == 0 || used != text.size())
        Refuse(node, what + ": '" + text + "' is not a whole number");
    if (value < lo || value > hi)
    {
        Refuse(node, what + ": " + text + " is out of range (" + std::to_string(lo) + " to " +
                         std::to_string(hi) + ")");
    }
    return value;
}

double Number(const YAML::Node& node, const std::string& what)
{
    const std::string text = Text(node, what);
    double value = 0;
    size_t used = 0;
    try
    {
        value = std::stod(text, &used);
    }
    catch (const std::exception&)
    {
        used = 0;
    }
    // stod also reads inf and nan, which isfinite turns away.
    if (used == 0 || used != text.size() || !std::isfinite(value))
        Refuse(node, what + ": '" + text + "' is not a number");
    return value;
}

// Compares the scalar's text as written, so True with a capital is refused.
bool Flag(const YAML::Node& node, const std::string& what)
{
    const std::string text = Text(node, what);
    if (text == "true" || text == "yes" || text == "on") return true;
    if (text == "false" || text == "no" || text == "off") return false;
    Refuse(node, what + ": '" + text + "' is neither true nor false");
}

template <size_t N>
int Choice(const YAML::Node& node, const std::string& what, const char* noun,
           const Named (&table)[N])
{
    const std::string text = Text(node, what);
    for (const Named& n : table)
    {
        if (text == n.name) return n.value;
    }
    Refuse(node, what + ": unknown " + noun + " '" + text + "' (" + NamesOf(table) + ")");
}

// A path level of the Data Hub: letters, digits, '_' and '-'.
std::string Name(const YAML::Node& node, const std::string& what)
{
    const std::string text = Text(node, what);
    // The name becomes one level of a path, so a '/' or an empty name would change the path's
    // shape. The cast below keeps isalnum defined for bytes above 127.
    bool ok = !text.empty() && text.size() <= MAX_NAME;
    for (char c : text)
        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
    if (!ok)
    {
        Refuse(node, what + ": '" + text + "' is not a name (1 to " + std::to_string(MAX_NAME) +
                         " letters, digits, '_' or '-')");
    }
    return text;
}

Order ParseOrder(const YAML::Node& node, const std::string& what, Type type)
{
    const std::string text = Text(node, what);
    // For the bytes 01 02 03 04 of a 32-bit value, abcd stands for registers 0102 0304, cdab for
    // 0304 0102, badc for 0201 0403 and dcba for 0403 0201. ab and ba are the forms for one
    // register.
    Order order;
    if (text == "abcd" || text == "ab")
        order = {false, false};
    else if (text == "cdab")
        order = {true, false};
    else if (text == "badc" || text == "ba")
        order = {false, true};
    else if (text == "dcba")
        order = {true, true};
    else
        Refuse(node, what + ": unknown order '" + text + "' (abcd, cdab, badc, dcba)");
    // Text has width 0 and passes the first test, so it has its own below. dcba swaps words too
    // and is refused along with cdab.
    const uint16_t width = TypeWidth(type);
    if ((width == 1 || type == Type::Bool) && order.wordSwap)
        Refuse(node, what + ": a 16-bit value has no word order (abcd or badc)");
    if (type == Type::Text && order.wordSwap)
        Refuse(node, what + ": a text's characters come in register order (abcd or badc)");
    return order;
}

// Later checks depend on earlier ones: the name goes into the messages, the kind sets the default
// type, and the type decides the count, the order and whether scale and offset are allowed.
Point ParsePoint(const YAML::Node& node, const std::string& device)
{
    std::string what = "device '" + device + "': point";
    OnlyKeys(node,
             {"name", "kind", "address", "count", "type", "order", "scale", "offset", "unit",
              "writable", "new_block"},
             what);
    Point p;
    p.line = LineOf(node);
    if (!node["name"]) Refuse(node, what + ": no name");
    p.name = Name(node["name"], what + " name");
    what = "point '" + p.name + "'";
    // CreateResources makes these two beside the points under the same device path, so a point of
    // that name would collide.
    if (p.name == "online" || p.name == "failing")
        Refuse(node["name"], what + ": the name is the device's own resource");
    if (!node["kind"]) Refuse(node, what + ": no kind (" + NamesOf(KINDS) + ")");
    p.kind = static_cast<Kind>(Choice(node["kind"], what, "kind", KINDS));
    if (!node["address"]) Refuse(node, what + ": no address");
    p.address = static_cast<uint16_t>(Whole(node["address"], what + " address", 0, 65535));
    if (node["type"])
        p.type = static_cast<Type>(Choice(node["type"], what, "type", TYPES));
    else
        p.type = IsBitKind(p.kind) ? Type::Bool : Type::Uint16;
    // Only a written type can fail here, as the default for a bit kind is Bool; node["type"] is
    // therefore present for the refusal's line.
    if (IsBitKind(p.kind) && p.type != Type::Bool)
    {
        Refuse(node["type"], what + ": a " + KindName(p.kind) + " holds one bit: type bool, not " +
                                 TypeName(p.type));
    }
    const uint16_t width = TypeWidth(p.type);
    // A text has no width of its own and must state its count. For other types count is optional
    // and only confirms the width: float32 with count 2 passes, with 3 it is refused.
    if (p.type == Type::Text)
    {
        if (!node["count"]) Refuse(node, what + ": a text needs its count of registers");
        p.count =
            static_cast<uint16_t>(Whole(node["count"], what + " count", 1, MAX_READ_REGISTERS));
    }
    else
    {
        p.count = width;
        if (node["count"])
        {
            const long long count = Whole(node["count"], what + " count", 1,
                                          IsBitKind(p.kind) ? MAX_READ_BITS : MAX_READ_REGISTERS);
            if (count != width)
            {
                Refuse(node["count"], what + ": count " + std::to_string(count) + " does not fit " +
                                          TypeName(p.type) + " (" + std::to_string(width) + ")");
            }
        }
    }
    // The last register counts: a uint16 at 65535 fits, a float32 there would end at 65536 and is
    // refused.
    if (static_cast<uint32_t>(p.address) + p.count - 1 > 65535)
        Refuse(node["address"], what + ": its registers pass address 65535");
    if (node["order"]) p.order = ParseOrder(node["order"], what + " order", p.type);
    const bool numeric = p.type != Type::Bool && p.type != Type::Text;
    if (node["scale"])
    {
        if (!numeric) Refuse(node["scale"], what + ": only numbers are scaled");
        p.scale = Number(node["scale"], what + " scale");
        if (p.scale == 0) Refuse(node["scale"], what + ": scale 0 would lose every value");
    }
    if (node["offset"])
    {
        if (!numeric) Refuse(node["offset"], what + ": only numbers have an offset");
        p.offset = Number(node["offset"], what + " offset");
    }
    if (node["unit"])
    {
        p.unit = Text(node["unit"], what + " unit");
        // The Data Hub's limit on units.
        if (p.unit.size() > 23) Refuse(node["unit"], what + ": a unit of at most 23 bytes");
    }
    if (node["writable"]) p.writable = Flag(node["writable"], what + " writable");
    // Modbus has no function that writes input registers or discrete inputs.
    if (p.writable && (p.kind == Kind::Input || p.kind == Kind::Discrete))
        Refuse(node["writable"], what + ": " + KindName(p.kind) + "s cannot be written");
    if (node["new_block"]) p.newBlock = Flag(node["new_block"], what + " new_block");
    return p;
}

// Each address of a point is claimed under its kind, and the first owner stays in the table to be
// named in the refusal. Holding 5 and coil 5 are separate, so both may be used.
void CheckOverlaps(const Device& d)
{
    std::map<std::pair<Kind, uint32_t>, const Point*> owner;
    for (const Point& p : d.points)
    {
        // The counter has 32 bits because the end can be 65536; with 16 bits it would wrap to 0
        // and never get there.
        for (uint32_t a = p.address; a < static_cast<uint32_t>(p.address) + p.count; a++)
        {
            auto [it, fresh] = owner.insert({{p.kind, a}, &p});
            if (!fresh)
            {
                throw Refusal{p.line, "point '" + p.name + "': overlaps point '" +
                                          it->second->name + "' (line " +
                                          std::to_string(it->second->line) + ") at " +
                                          KindName(p.kind) + " " + std::to_string(a)};
            }
        }
    }
}

Device ParseDevice(const YAML::Node& node)
{
    OnlyKeys(node, {"name", "address", "interval", "timeout", "points"}, "device");
    Device d;
    d.line = LineOf(node);
    if (!node["name"]) Refuse(node, "device: no name");
    d.name = Name(node["name"], "device name");
    const std::string what = "device '" + d.name + "'";
    if (!node["address"]) Refuse(node, what + ": no slave address");
    d.address = static_cast<uint8_t>(Whole(node["address"], what + " address", 1, MAX_SLAVE));
    if (node["interval"])
    {
        const double s = Number(node["interval"], what + " interval");
        if (s < 0.1 || s > 86400) Refuse(node["interval"], what + ": interval 0.1 to 86400 s");
        // Rounded, because seconds times 1000 can fall just under the whole number and a plain
        // cast would then drop a millisecond.
        d.intervalMs = static_cast<uint32_t>(std::lround(s * 1000));
    }
    if (node["timeout"])
    {
        const double s = Number(node["timeout"], what + " timeout");
        if (s < 0.1 || s > 60) Refuse(node["timeout"], what + ": timeout 0.1 to 60 s");
        d.timeoutMs = static_cast<uint32_t>(std::lround(s * 1000));
    }
    const YAML::Node points = node["points"];
    // A missing key has no line of its own, so the refusal points at the device instead.
    if (!points || !points.IsSequence() || points.size() == 0)
        Refuse(points ? points : node, what + ": a list of points was expected");
    // Point names need to be unique only within a device, since the device's name is part of the
    // path.
    std::map<std::string, int> seen;
    for (const YAML::Node& pn : points)
    {
        Point p = ParsePoint(pn, d.name);
        auto [it, fresh] = seen.insert({p.name, p.line});
        if (!fresh)
        {
            throw Refusal{p.line, "point '" + p.name + "': the name is used already (line " +
                                      std::to_string(it->second) + ")"};
        }
        d.points.push_back(std::move(p));
    }
    CheckOverlaps(d);
    return d;
}

void ParseMap(const YAML::Node& root, Map* map)
{
    if (!root.IsDefined() || root.IsNull()) throw Refusal{1, "the map is empty"};
    OnlyKeys(root, {"baud", "devices"}, "map");
    if (root["baud"])
    {
        const long long baud = Whole(root["baud"], "baud", 1, 460800);
        bool known = false;
        for (uint32_t b : BAUDS)
            known = known || b == baud;
        if (!known)
        {
            Refuse(root["baud"], "baud: " + std::to_string(baud) +
                                     " is not a speed of the link (2400, 4800, 9600, 19200, "
                                     "38400, 57600, 115200, 230400, 460800)");
        }
        map->baud = static_cast<uint32_t>(baud);
    }
    const YAML::Node devices = root["devices"];
    if (!devices || !devices.IsSequence() || devices.size() == 0)
        Refuse(devices ? devices : root, "devices: a list of devices was expected");
    std::map<std::string, int> names;
    // OnFrame finds the device by slave address alone, so two devices cannot share one.
    std::map<int, std::string> slaves;
    for (const YAML::Node& dn : devices)
    {
        Device d = ParseDevice(dn);
        auto [it, fresh] = names.insert({d.name, d.line});
        if (!fresh)
        {
            throw Refusal{d.line, "device '" + d.name + "': the name is used already (line " +
                                      std::to_string(it->second) + ")"};
        }
        auto [st, freshSlave] = slaves.insert({d.address, d.name});
        if (!freshSlave)
        {
            throw Refusal{d.line, "device '" + d.name + "': slave address " +
                                      std::to_string(d.address) + " is device '" + st->second +
                                      "''s already"};
        }
        map->devices.push_back(std::move(d));
    }
}
}  // namespace

const char* KindName(Kind kind)
{
    return NameOf(KINDS, static_cast<int>(kind));
}

const char* TypeName(Type type)
{
    return NameOf(TYPES, static_cast<int>(type));
}

// Registers a value takes. For a coil or discrete input the 1 of Bool counts bits instead; Text
// gives 0, as its length comes from the map's count.
uint16_t TypeWidth(Type type)
{
    switch (type)
    {
        case Type::Bool:
        case Type::Int16:
        case Type::Uint16:
            return 1;
        case Type::Int32:
        case Type::Uint32:
        case Type::Float32:
            return 2;
        case Type::Int64:
        case Type::Float64:
            return 4;
        case Type::Text:
            return 0;
    }
    return 0;
}

bool IsBitKind(Kind kind)
{
    return kind == Kind::Coil || kind == Kind::Discrete;
}

bool Parse(const std::string& yaml, Map* map, std::string* error)
{
    // Filled first and moved out only on success, so a refused map leaves the caller's as it was.
    Map parsed;
    try
    {
        ParseMap(YAML::Load(yaml), &parsed);
    }
    catch (const Refusal& r)
    {
        *error = "line " + std::to_string(r.line) + ": " + r.text;
        return false;
    }
    catch (const YAML::Exception& e)
    {
        *error = "line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
        return false;
    }
    *map = std::move(parsed);
    return true;
}

bool Load(const std::string& path, Map* map, std::string* error)
{
    std::ifstream in(path);
    std::stringstream text;
    // An empty file marks only text as failed, not in, so it goes on to Parse and is refused there
    // as an empty map.
    if (in) text << in.rdbuf();
    if (!in || in.bad())
    {
        *error = "cannot read the file";
        return false;
    }
    return Parse(text.str(), map, error);
}

}  // namespace modbus_map
