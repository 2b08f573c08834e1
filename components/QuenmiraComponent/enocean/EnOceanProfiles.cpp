/*
 * Turns EnOcean telegrams into named values, guided by a catalogue of equipment profiles read from
 * text. Load feeds a text line by line to a Reader, which checks it and appends to the tables of
 * the global Cat; Rebuild then sorts the profiles into an index where the last definition of a
 * number wins. To decode, a caller splits the telegram with Eep_SplitTelegram, gets a position
 * from Eep_Find and passes both to Eep_Decode or Eep_DecodeJson. Positions and returned texts
 * refer to Cat, so neither may be kept across a later load or reset.
 */
#include "EnOceanProfiles.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "le_log.h"
#include "le_root.h"

// Has to end with a NUL, since EnsureLoaded measures it with strlen.
extern const char EEP_BUILT_IN_CATALOGUE[];

namespace
{
constexpr uint8_t RORG_RPS = 0xF6;
constexpr uint8_t RORG_1BS = 0xD5;
constexpr uint8_t RORG_4BS = 0xA5;
constexpr uint8_t RORG_VLD = 0xD2;
// Four bytes of sender identifier and one status byte, which follow the data in a radio telegram.
constexpr size_t SENDER_AND_STATUS = 5;
// The LRN bit, 0 in a teach-in telegram: DB0.3 of 4BS and 1BS data.
constexpr unsigned LRN_OFFSET_4BS = 28;
constexpr unsigned LRN_OFFSET_1BS = 4;
// Status bits that RPS profiles read: T21 and NU.
constexpr int STATUS_T21_BIT = 5;
constexpr int STATUS_NU_BIT = 4;
// A field of 32 bits that does not start on a byte border touches five bytes, which still fit the
// 64-bit word in Bits.
constexpr unsigned MAX_FIELD_BITS = 32;
constexpr int MAX_DECIMALS = 6;
constexpr double MAX_MAGNITUDE = 1e12;
constexpr const char* PACKAGE_ROOT = "/var/lib/quenmira";
constexpr const char* SYSTEM_PROFILES = "/etc/quenmira/eep.d";
constexpr const char* USER_PROFILES = "/mnt/userrw/eep.d";

enum class Source : uint8_t
{
    Data,
    Status,
};

// Met when the bits read lie within low to high, both included. For Source::Data the offset counts
// from the first byte's highest bit; for Source::Status it is a bit number counted from the lowest
// bit.
struct Condition
{
    uint16_t offset;
    uint8_t size;
    Source source;
    uint32_t low, high;
};

// Gives a text to the raw values from low to high, both included.
struct EnumItem
{
    uint32_t low, high;
    uint32_t text;  // into the string pool
};

enum class Kind : uint8_t
{
    Number,
    Enum,
};

// One value of a profile. Its conditions and its enumeration items are unbroken runs in the
// catalogue's tables, each given by a first position and a count. rawMin may be greater than
// rawMax, for a sensor whose raw value falls as the measured one rises.
struct Field
{
    uint32_t name, unit;  // into the string pool
    uint16_t offset;
    uint8_t size;
    Kind kind;
    uint8_t decimals;
    uint8_t divSize;  // a divisor field (value / 10^raw) when not 0
    uint16_t divOffset;
    // A field split over two places (a value's high bits in one byte, its low bits in
    // another): the low bits' place, size 0 for a field in one place.
    uint16_t lowOffset;
    uint8_t lowSize;
    uint32_t condFirst;
    uint16_t condCount;
    uint16_t enumCount;
    uint32_t enumFirst;
    double rawMin, rawMax, min, max;
};

struct Profile
{
    EepNumber number;
    uint32_t title;
    uint32_t fieldFirst;
    uint32_t fieldCount;
};

// The catalogue's tables. Profiles are kept in reading order; Index sorts them by number, the
// last read of a number winning.
struct Catalogue
{
    std::string strings;
    std::vector<Condition> conditions;
    std::vector<EnumItem> items;
    std::vector<Field> fields;
    std::vector<Profile> profiles;
    // Positions in profiles, ordered by number. The index arguments of the Eep_ functions are
    // positions in this table, not in profiles.
    std::vector<uint32_t> index;
    bool loaded = false;
};

// Loading and decoding share this without a lock, so they must not run at the same time.
Catalogue Cat;

// Expects a hex digit; Eep_ParseNumber checks that before it calls. Both cases work: F and f give
// 15.
uint8_t HexValue(char c)
{
    return static_cast<uint8_t>(isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                       : tolower(c) - 'a' + 10);
}

// Texts are stored as offsets because the pool moves when it grows. The pointer returned here
// holds until the pool next changes.
const char* Str(uint32_t at)
{
    return Cat.strings.c_str() + at;
}

// Bits [offset, offset + size) of the data, the first byte's highest bit being offset 0.
uint32_t Bits(const uint8_t* data, unsigned offset, unsigned size)
{
    // Collects the bytes the field touches into one word, then drops the bits to the right of it.
    // Offset 14 with size 10 touches bytes 1 and 2, so the shift is 24 - 24 = 0 and the mask
    // 0x3FF; offset 28 with size 1 gives byte 3 shifted by 3. The size must be at least 1 and the
    // caller must have checked the range with Fits.
    unsigned first = offset / 8;
    unsigned last = (offset + size - 1) / 8;
    uint64_t word = 0;
    for (unsigned i = first; i <= last; i++)
        word = word << 8 | data[i];
    unsigned shift = (last + 1) * 8 - (offset + size);
    uint64_t mask = size >= MAX_FIELD_BITS ? 0xFFFFFFFFull : ((1ull << size) - 1);
    return static_cast<uint32_t>((word >> shift) & mask);
}

bool Fits(const EepTelegram& t, unsigned offset, unsigned size)
{
    // A size of 0 at offset 0 fits any telegram, which lets an unused low part of a field pass.
    return offset + size <= t.size * 8;
}

// -1: cannot tell (a byte missing); 0: false; 1: true.
int Holds(const Condition& c, const EepTelegram& t)
{
    uint32_t v;
    if (c.source == Source::Status)
    {
        // The telegram came without a status byte, so a T21 or NU condition cannot be judged.
        if (t.status < 0) return -1;
        v = (static_cast<unsigned>(t.status) >> c.offset) & 1;
    }
    else
    {
        if (!Fits(t, c.offset, c.size)) return -1;
        v = Bits(t.data, c.offset, c.size);
    }
    return v >= c.low && v <= c.high;
}

void Rebuild(Catalogue& c)
{
    // Profiles 0, 1 and 2 with the numbers B, A and B first sort to 1, 0, 2; then 0 is dropped
    // because its successor has the same number, leaving 1, 2. The sort has to be stable, or the
    // last of a run would not be the last one read. A replaced profile stays in the tables but can
    // no longer be found.
    c.index.resize(c.profiles.size());
    for (uint32_t i = 0; i < c.index.size(); i++)
        c.index[i] = i;
    std::stable_sort(c.index.begin(), c.index.end(),
                     [&](uint32_t a, uint32_t b)
                     { return c.profiles[a].number < c.profiles[b].number; });
    // Of equal numbers keep the last read: a user's profile replaces a built-in one.
    std::vector<uint32_t> kept;
    kept.reserve(c.index.size());
    for (size_t i = 0; i < c.index.size(); i++)
    {
        if (i + 1 < c.index.size() &&
            c.profiles[c.index[i]].number == c.profiles[c.index[i + 1]].number)
            continue;
        kept.push_back(c.index[i]);
    }
    kept.shrink_to_fit();
    c.index = std::move(kept);
}

// ---- the reader

class Reader
{
  public:
    explicit Reader(Catalogue& c) : c_(c) {}

    bool Line(const std::string& line, std::string* error)
    {
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.empty() || words[0][0] == '#') return true;
        const std::string& key = words[0];
        if (key == "profile") return ProfileLine(line, words, error);
        // The line kinds below add to the open profile, so one must exist.
        if (profile_ < 0) return Fail(error, "'" + key + "' before the first profile");
        if (key == "message") return MessageLine(words, error);
        if (key == "number" || key == "enum") return FieldLine(words, error);
        // A value line has no keyword; it is known by its leading digit, which also covers forms
        // such as 0x10.
        if (isdigit(static_cast<unsigned char>(key[0]))) return ItemLine(line, words, error);
        return Fail(error, "unknown keyword '" + key + "'");
    }

    // The end of a profile (another one, or the end of the text).
    bool Finish(std::string* error)
    {
        if (!CloseEnum(error)) return false;
        if (profile_ >= 0 && c_.profiles[profile_].fieldCount == 0)
            return Fail(error, "profile without fields");
        return true;
    }

  private:
    // An enumeration ends at the next field, message or profile line or at the end of the text,
    // and its values are counted by then.
    bool CloseEnum(std::string* error)
    {
        if (lastEnum_ >= 0 && c_.fields[lastEnum_].enumCount == 0)
            return Fail(error, "enumeration without values");
        return true;
    }

    static bool Fail(std::string* error, const std::string& text)
    {
        *error = text;
        return false;
    }

    // The rest of the line after its word, trimmed: a title or a value's text. Texts go into
    // JSON as they are, so they hold no quote or backslash.
    static bool TextAfter(const std::string& line, const std::string& word, std::string* text,
                          std::string* error)
    {
        // Searches the original line rather than joining the words again, so spacing inside the
        // text is kept.
        size_t at = line.find(word) + word.size();
        while (at < line.size() && isspace(static_cast<unsigned char>(line[at])))
            at++;
        *text = line.substr(at);
        while (!text->empty() && isspace(static_cast<unsigned char>(text->back())))
            text->pop_back();
        if (text->find_first_of("\"\\") != std::string::npos)
            return Fail(error, "quotes and backslashes are not allowed in texts");
        // Also refuses control characters, so a tab inside a title or value text is an error.
        if (!Utf8(*text)) return Fail(error, "a text that is not UTF-8");
        return true;
    }

    // Names become JSON keys and entity names: ASCII letters, digits and '_'.
    static bool PlainName(const std::string& name)
    {
        for (char c : name)
        {
            if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
        }
        return !name.empty();
    }

    // Well-formed UTF-8 without control characters: what a JSON string may hold as it is.
    static bool Utf8(const std::string& text)
    {
        for (size_t i = 0; i < text.size();)
        {
            auto c = static_cast<unsigned char>(text[i]);
            // The number of bytes that follow the lead byte; 9 marks a byte that cannot begin a
            // character.
            size_t n = c < 0x80           ? 0
                       : (c >> 5) == 0x6  ? 1
                       : (c >> 4) == 0xE  ? 2
                       : (c >> 3) == 0x1E ? 3
                                          : 9;
            // The lead bytes C0 and C1 are refused because they would encode ASCII in two bytes.
            // The last test makes sure that the whole sequence lies within the text.
            if (c < 0x20 || c == 0x7F || n == 9 || (n == 1 && c < 0xC2) || i + n >= text.size())
                return false;
            // The mask keeps the payload of the lead byte: five bits for n = 1, four for 2, three
            // for 3. C2 B0 gives 2, then 2 * 64 + 0x30 = 0xB0, the degree sign.
            uint32_t cp = n == 0 ? c : c & (0x3F >> n);
            for (size_t k = 1; k <= n; k++)
            {
                auto b = static_cast<unsigned char>(text[i + k]);
                if ((b >> 6) != 0x2) return false;
                cp = cp << 6 | (b & 0x3F);
            }
            // Refuses longer encodings than needed, values above the Unicode range and the
            // surrogates.
            if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            i += n + 1;
        }
        return true;
    }

    // Stores a text once per Reader and returns its offset in the pool. The closing NUL lets Str
    // hand out a plain C string. The map starts empty with each Reader, so it holds no offsets
    // from a text that was rolled back.
    uint32_t Intern(const std::string& text)
    {
        auto found = pool_.find(text);
        if (found != pool_.end()) return found->second;
        auto at = static_cast<uint32_t>(c_.strings.size());
        c_.strings.append(text).push_back('\0');
        pool_.emplace(text, at);
        return at;
    }

    static bool Unsigned(const std::string& text, uint32_t* value)
    {
        // strtoul would accept leading blanks and a minus sign and wrap a negative number around,
        // so the first character has to be a digit.
        if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
        char* end = nullptr;
        errno = 0;
        // Base 0 reads 0x1F as 31 and, because of its leading zero, 010 as 8.
        unsigned long v = strtoul(text.c_str(), &end, 0);
        // The last test matters where unsigned long has 64 bits: there a value too large for 32
        // bits sets no errno.
        if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFul) return false;
        *value = static_cast<uint32_t>(v);
        return true;
    }

    static bool Real(const std::string& text, double* value)
    {
        if (text.empty()) return false;
        char* end = nullptr;
        *value = strtod(text.c_str(), &end);
        // Far inside a double's range, so that no scaling overflows.
        return *end == '\0' && std::fabs(*value) <= MAX_MAGNITUDE;
    }

    // "LOW..HIGH" or a single value.
    template <typename T, typename Parse>
    static bool Range(const std::string& text, T* low, T* high, Parse parse)
    {
        // The search starts at 1 so that the low end has at least one character. Whether low may
        // exceed high is left to the caller: conditions and value lines refuse it, while scaled
        // numbers allow 255..0.
        size_t dots = text.find("..", 1);
        if (dots == std::string::npos) return parse(text, low) && parse(text, high);
        return parse(text.substr(0, dots), low) && parse(text.substr(dots + 2), high);
    }

    // "OFFSET:SIZE" in bits of the data.
    static bool Position(const std::string& text, uint16_t* offset, uint8_t* size)
    {
        size_t colon = text.find(':');
        uint32_t o, s;
        if (colon == std::string::npos || !Unsigned(text.substr(0, colon), &o) ||
            !Unsigned(text.substr(colon + 1), &s))
            return false;
        // The limit on the offset keeps it within 16 bits. Whether the position lies inside a
        // telegram is known at decoding, where Fits checks it.
        if (s == 0 || s > MAX_FIELD_BITS || o > 8 * 512) return false;
        *offset = static_cast<uint16_t>(o);
        *size = static_cast<uint8_t>(s);
        return true;
    }

    // A field's "OFFSET:SIZE", or "OFFSET:SIZE+OFFSET:SIZE" for one split over two places, the
    // high bits first; at most 32 bits in all.
    static bool FieldPosition(const std::string& text, Field* f)
    {
        // For example, 6:2+8:8 names a value of ten bits, its top two at offset 6 and the other
        // eight at offset 8.
        size_t plus = text.find('+');
        if (plus == std::string::npos) return Position(text, &f->offset, &f->size);
        return Position(text.substr(0, plus), &f->offset, &f->size) &&
               Position(text.substr(plus + 1), &f->lowOffset, &f->lowSize) &&
               f->size + f->lowSize <= MAX_FIELD_BITS;
    }

    // "OFFSET:SIZE=VALUE", "OFFSET:SIZE=LOW..HIGH", "T21=V" or "NU=V".
    bool ConditionWord(const std::string& text, std::string* error)
    {
        size_t eq = text.find('=');
        if (eq == std::string::npos) return Fail(error, "condition '" + text + "' has no '='");
        std::string where = text.substr(0, eq);
        Condition c{};
        if (where == "T21" || where == "NU")
        {
            c.source = Source::Status;
            c.offset = where == "T21" ? STATUS_T21_BIT : STATUS_NU_BIT;
            c.size = 1;
        }
        else if (!Position(where, &c.offset, &c.size))
        {
            return Fail(error, "condition '" + text + "': bad position");
        }
        if (!Range(text.substr(eq + 1), &c.low, &c.high, Unsigned) || c.low > c.high)
            return Fail(error, "condition '" + text + "': bad value");
        // Only appends; the callers work out how many conditions belong to them.
        c_.conditions.push_back(c);
        return true;
    }

    bool ProfileLine(const std::string& line, const std::vector<std::string>& words,
                     std::string* error)
    {
        // The previous profile has to be complete before a new one opens.
        if (!Finish(error)) return false;
        EepNumber number;
        if (words.size() < 3 || !Eep_ParseNumber(words[1].c_str(), &number))
            return Fail(error, "profile wants a number such as A5-02-05 and a title");
        uint8_t rorg = static_cast<uint8_t>(number >> 16);
        if (rorg != RORG_RPS && rorg != RORG_1BS && rorg != RORG_4BS && rorg != RORG_VLD)
            return Fail(error, "RORG " + words[1].substr(0, 2) + " is not F6, D5, A5 or D2");
        std::string title;
        if (!TextAfter(line, words[1], &title, error)) return false;
        profile_ = static_cast<long>(c_.profiles.size());
        // The new profile's fields begin at the present end of the field table. Fields are added
        // to the latest profile alone, so its run stays unbroken.
        c_.profiles.push_back({number, Intern(title), static_cast<uint32_t>(c_.fields.size()), 0});
        // Conditions of the previous profile's last message line do not carry over.
        messageFirst_ = static_cast<uint32_t>(c_.conditions.size());
        messageCount_ = 0;
        lastEnum_ = -1;
        return true;
    }

    bool MessageLine(const std::vector<std::string>& words, std::string* error)
    {
        if (!CloseEnum(error)) return false;
        lastEnum_ = -1;
        // These conditions apply to the fields that follow, until the next message or profile
        // line. A message line without conditions makes the following fields unconditional again.
        messageFirst_ = static_cast<uint32_t>(c_.conditions.size());
        for (size_t i = 1; i < words.size(); i++)
        {
            if (!ConditionWord(words[i], error)) return false;
        }
        messageCount_ = static_cast<uint16_t>(words.size() - 1);
        return true;
    }

    bool FieldLine(const std::vector<std::string>& words, std::string* error)
    {
        if (!CloseEnum(error)) return false;
        lastEnum_ = -1;
        bool isEnum = words[0] == "enum";
        if (words.size() < 3) return Fail(error, words[0] + " wants a name and a position");
        Field f{};
        f.kind = isEnum ? Kind::Enum : Kind::Number;
        if (!PlainName(words[1]))
            return Fail(error, "name '" + words[1] + "' is not letters, digits and '_'");
        f.name = Intern(words[1]);
        if (!FieldPosition(words[2], &f))
            return Fail(error, "'" + words[2] + "' is not a position OFFSET:SIZE");
        // Mapping 0..1 to 0..1 leaves a value as it is, so a field without ranges yields its raw
        // number.
        f.rawMin = f.min = 0;
        f.rawMax = f.max = 1;
        size_t i = 3;
        bool scaled = false;
        // The ranges are optional and come as a pair, raw range first. They are recognised by the
        // dots, so a unit or a keyword may stand here instead.
        if (!isEnum && i + 1 < words.size() && words[i].find("..", 1) != std::string::npos)
        {
            if (!Range(words[i], &f.rawMin, &f.rawMax, Real) ||
                !Range(words[i + 1], &f.min, &f.max, Real))
                return Fail(error, "bad ranges '" + words[i] + "' '" + words[i + 1] + "'");
            // Eep_Decode divides by the difference of the two ends.
            if (f.rawMin == f.rawMax) return Fail(error, "an empty raw range");
            scaled = true;
            i += 2;
        }
        // The conditions of the message come first, the field's own after them.
        f.condFirst = static_cast<uint32_t>(c_.conditions.size());
        // Copied for each field so that its conditions, the shared ones and its own, form one run
        // that condFirst and condCount can describe.
        for (uint32_t m = 0; m < messageCount_; m++)
            c_.conditions.push_back(c_.conditions[messageFirst_ + m]);
        std::string unit;
        int decimals = -1;
        for (; i < words.size(); i++)
        {
            const std::string& w = words[i];
            if (w == "if" && i + 1 < words.size())
            {
                if (!ConditionWord(words[++i], error)) return false;
            }
            else if (w == "div" && i + 1 < words.size() && !isEnum)
            {
                if (!Position(words[++i], &f.divOffset, &f.divSize))
                    return Fail(error, "bad divisor position '" + words[i] + "'");
            }
            else if (w == "decimals" && i + 1 < words.size() && !isEnum)
            {
                uint32_t d;
                if (!Unsigned(words[++i], &d) || d > MAX_DECIMALS)
                    return Fail(error, "bad decimals '" + words[i] + "'");
                decimals = static_cast<int>(d);
            }
            else if (unit.empty() && !isEnum)
            {
                if (!Utf8(w)) return Fail(error, "a unit that is not UTF-8");
                unit = w;
            }
            else
            {
                return Fail(error, "unexpected '" + w + "'");
            }
        }
        f.condCount = static_cast<uint16_t>(c_.conditions.size() - f.condFirst);
        f.unit = Intern(unit);
        f.decimals = static_cast<uint8_t>(decimals >= 0 ? decimals : Decimals(f, scaled));
        // The value lines that follow append from here. Other fields get the position too, but
        // their enumCount stays 0.
        f.enumFirst = static_cast<uint32_t>(c_.items.size());
        // Opens the enumeration for ItemLine; the index is right because the field is appended
        // next.
        if (isEnum) lastEnum_ = static_cast<long>(c_.fields.size());
        c_.fields.push_back(f);
        c_.profiles[profile_].fieldCount++;
        return true;
    }

    // Enough decimals for one step of the raw value: none for 1, one for 0.4, two for 0.157.
    static int Decimals(const Field& f, bool scaled)
    {
        if (!scaled) return 0;
        // The size of one raw step in the scaled value. The sign is dropped because either range
        // may run downwards.
        double step = std::fabs((f.max - f.min) / (f.rawMax - f.rawMin));
        if (step == 0 || !std::isfinite(step)) return 0;
        for (int k = 0; k <= MAX_DECIMALS; k++)
        {
            double p = std::pow(10.0, k);
            // Looks for the fewest decimals that write both the step and the lowest value exactly:
            // 0.4 fails at k = 0 and gives 4 at k = 1. The last test stops a tiny step, such as
            // 0.0000001, from passing as a whole number because it is close to 0.
            if (std::fabs(step * p - std::round(step * p)) < 1e-6 &&
                std::fabs(f.min * p - std::round(f.min * p)) < 1e-6 && step * p >= 1 - 1e-6)
                return k;
        }
        // No exact form within the limit: one digit more than the step's first significant place.
        // 40 / 255 is about 0.157, where -log10 is 0.80, rounded up to 1, plus 1 makes 2.
        int k = static_cast<int>(std::ceil(-std::log10(step))) + 1;
        return std::clamp(k, 0, MAX_DECIMALS);
    }

    bool ItemLine(const std::string& line, const std::vector<std::string>& words,
                  std::string* error)
    {
        if (lastEnum_ < 0) return Fail(error, "a value line outside an enumeration");
        EnumItem item{};
        // Overlapping value lines are accepted; Eep_Decode takes the first that matches, so a
        // single value listed ahead of a wider range wins.
        if (!Range(words[0], &item.low, &item.high, Unsigned) || item.low > item.high)
            return Fail(error, "bad value '" + words[0] + "'");
        if (words.size() < 2) return Fail(error, "value " + words[0] + " has no text");
        std::string text;
        if (!TextAfter(line, words[0], &text, error)) return false;
        item.text = Intern(text);
        c_.items.push_back(item);
        c_.fields[lastEnum_].enumCount++;
        return true;
    }

    Catalogue& c_;
    std::unordered_map<std::string, uint32_t> pool_;
    long profile_ = -1;
    long lastEnum_ = -1;
    uint32_t messageFirst_ = 0;
    uint16_t messageCount_ = 0;
};

bool Load(Catalogue& c, const char* text, size_t length, std::string* error)
{
    Reader reader(c);
    size_t lineNumber = 0;
    for (size_t at = 0; at < length;)
    {
        // The last line need not end with a newline; its end is then the end of the text.
        const char* nl = static_cast<const char*>(memchr(text + at, '\n', length - at));
        size_t end = nl ? static_cast<size_t>(nl - text) : length;
        lineNumber++;
        std::string line(text + at, end - at);
        // Accepts files with Windows line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The parsers below and Str work on C strings and would stop at the NUL, silently dropping
        // the rest.
        if (line.find('\0') != std::string::npos)
        {
            *error = "line " + std::to_string(lineNumber) + ": a NUL byte";
            return false;
        }
        std::string fault;
        if (!reader.Line(line, &fault))
        {
            *error = "line " + std::to_string(lineNumber) + ": " + fault;
            return false;
        }
        at = end + 1;
    }
    std::string fault;
    // The last profile has no successor to check it, so the end of the text does. A fault found
    // here is reported with the number of the last line.
    if (!reader.Finish(&fault))
    {
        *error = "line " + std::to_string(lineNumber) + ": " + fault;
        return false;
    }
    return true;
}

// Growth leaves room in every table; a small device keeps none.
void Compact(Catalogue& c)
{
    c.strings.shrink_to_fit();
    c.fields.shrink_to_fit();
    c.conditions.shrink_to_fit();
    c.items.shrink_to_fit();
    c.profiles.shrink_to_fit();
}

void EnsureLoaded()
{
    if (Cat.loaded) return;
    // Set before reading, so a fault in the built-in text is logged once rather than at each call.
    Cat.loaded = true;
    std::string error;
    if (!Load(Cat, EEP_BUILT_IN_CATALOGUE, strlen(EEP_BUILT_IN_CATALOGUE), &error))
        LE_ERROR("Built-in profile catalogue: %s", error.c_str());
    Rebuild(Cat);
    Compact(Cat);
}

void AppendNumber(std::string* out, double value, int decimals)
{
    char buf[64];
    // Unlike printf, to_chars ignores the locale, so the decimal sign is a point, as JSON
    // requires.
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals).ptr;
    // "-0.0" reads as a number but looks like a fault.
    if (value < 0 &&
        std::all_of(buf, end, [](char ch) { return ch == '-' || ch == '0' || ch == '.'; }))
        out->append(buf + 1, end);
    else
        out->append(buf, end);
}
}  // namespace

// Accepts A5-02-05 and A50205, in either case, and gives 0xA50205 for both. The result is written
// on success alone, so a failed call leaves the caller's number as it was.
bool Eep_ParseNumber(const char* text, EepNumber* number)
{
    if (text == nullptr) return false;
    char hex[6];
    size_t n = 0;
    size_t len = strlen(text);
    bool dashed = len == 8;
    if (len != 6 && !dashed) return false;
    for (size_t i = 0; i < len; i++)
    {
        // Positions 2 and 5 hold the dashes of the long form. The length test before has ensured
        // that six digits remain, which fill hex exactly.
        if (dashed && (i == 2 || i == 5))
        {
            if (text[i] != '-') return false;
            continue;
        }
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
        hex[n++] = text[i];
    }
    EepNumber v = 0;
    for (char c : hex)
        v = v << 4 | HexValue(c);
    *number = v;
    return true;
}

std::string Eep_NumberText(EepNumber number)
{
    char text[16];
    snprintf(text, sizeof text, "%02X-%02X-%02X", static_cast<unsigned>(number >> 16) & 0xFF,
             static_cast<unsigned>(number >> 8) & 0xFF, static_cast<unsigned>(number) & 0xFF);
    return text;
}

bool Eep_LoadText(const char* text, size_t length, std::string* error)
{
    // The built-in profiles have to be in place before the sizes are noted: they come first, so
    // that later texts can replace them, and a rollback must not cut them off.
    EnsureLoaded();
    // On a fault every table is cut back to where it was.
    const size_t strings = Cat.strings.size(), conditions = Cat.conditions.size(),
                 items = Cat.items.size(), fields = Cat.fields.size(),
                 profiles = Cat.profiles.size();
    if (!Load(Cat, text, length, error))
    {
        // Cutting back is enough because a Reader changes no entries but those it appended. The
        // index needs no repair, as Load does not touch it.
        Cat.strings.resize(strings);
        Cat.conditions.resize(conditions);
        Cat.items.resize(items);
        Cat.fields.resize(fields);
        Cat.profiles.resize(profiles);
        Compact(Cat);
        return false;
    }
    Rebuild(Cat);
    Compact(Cat);
    return true;
}

int Eep_LoadFolder(const char* folder)
{
    // A folder that cannot be opened counts as one without profiles.
    DIR* dir = opendir(folder);
    if (dir == nullptr) return 0;
    std::vector<std::string> names;
    // readdir64: a 32-bit build's readdir fails on a file system with 64-bit entry offsets.
    errno = 0;
    while (dirent64* e = readdir64(dir))
    {
        std::string name = e->d_name;
        // The length test skips a file named just .eep.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eep") == 0) names.push_back(name);
    }
    // readdir64 returns null both at the end and on an error; errno tells them apart, so it is
    // looked at before closedir can change it. The names found up to then are still used.
    if (errno != 0) LE_ERROR("Profile folder %s: %m", le_log_SafeText(folder, 256).c_str());
    closedir(dir);
    // The folder's own order is arbitrary. Sorting makes it certain which file wins when two
    // define the same number: the one later by name.
    std::sort(names.begin(), names.end());
    int read = 0;
    for (const std::string& name : names)
    {
        std::string path = std::string(folder) + "/" + name;
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        // A file that could not be opened has its failure flag set without the end-of-file flag.
        if (!in.good() && !in.eof())
            error = "cannot be read";
        else if (Eep_LoadText(text.data(), text.size(), &error))
        {
            LE_INFO("Profiles read from %s", path.c_str());
            read++;
            continue;
        }
        // One bad file does not stop the others: its own profiles are all dropped and the loop
        // goes on.
        LE_ERROR("Profile file %s skipped: %s", le_log_SafeText(path.c_str(), 256).c_str(),
                 le_log_SafeText(error.c_str(), 256).c_str());
    }
    return read;
}

// Drops the profiles read from files and starts again from the built-in ones. Positions and text
// pointers obtained before are no longer valid.
void Eep_Reset()
{
    Cat = Catalogue();
    EnsureLoaded();
}

void Eep_LoadUserProfiles()
{
    // The order sets the priority: built-in, then the system folder, then the user's, a later
    // definition replacing an earlier one. The reset also removes profiles whose files have since
    // gone.
    Eep_Reset();
    const char* root = getenv("QUENMIRA_ROOT");
    // The system folder is skipped when QUENMIRA_ROOT names a root other than the package's own.
    if (root == nullptr || root[0] == '\0' || strcmp(root, PACKAGE_ROOT) == 0)
        Eep_LoadFolder(SYSTEM_PROFILES);
    Eep_LoadFolder(le_root_Path(USER_PROFILES).c_str());
}

size_t Eep_Count()
{
    EnsureLoaded();
    return Cat.index.size();
}

// Like the other At functions, this neither loads the catalogue nor checks the position: index
// must be below Eep_Count.
EepNumber Eep_NumberAt(size_t index)
{
    return Cat.profiles[Cat.index[index]].number;
}

const char* Eep_TitleAt(size_t index)
{
    return Str(Cat.profiles[Cat.index[index]].title);
}

long Eep_Find(EepNumber number)
{
    EnsureLoaded();
    // A binary search, which relies on the order made by Rebuild. The first entry not below the
    // number may be a greater one, hence the comparison that follows.
    auto it = std::lower_bound(Cat.index.begin(), Cat.index.end(), number,
                               [](uint32_t i, EepNumber n) { return Cat.profiles[i].number < n; });
    if (it == Cat.index.end() || Cat.profiles[*it].number != number) return -1;
    return static_cast<long>(it - Cat.index.begin());
}

size_t Eep_FieldCountAt(size_t index)
{
    return Cat.profiles[Cat.index[index]].fieldCount;
}

EepFieldInfo Eep_FieldAt(size_t index, size_t field)
{
    // The field number counts from the profile's first field and must be below Eep_FieldCountAt;
    // it is not checked.
    const Field& f = Cat.fields[Cat.profiles[Cat.index[index]].fieldFirst + field];
    return {Str(f.name), Str(f.unit), f.kind == Kind::Enum, f.decimals};
}

// Sums the room reserved in the tables, not just the part in use.
size_t Eep_MemoryBytes()
{
    EnsureLoaded();
    return Cat.strings.capacity() + Cat.conditions.capacity() * sizeof(Condition) +
           Cat.items.capacity() * sizeof(EnumItem) + Cat.fields.capacity() * sizeof(Field) +
           Cat.profiles.capacity() * sizeof(Profile) + Cat.index.capacity() * sizeof(uint32_t);
}

// Separates the type byte, the data and the status byte. The result points into d instead of
// copying, so d must stay in place while the telegram is used. A status of -1 means that none was
// received.
bool Eep_SplitTelegram(const uint8_t* d, size_t length, bool vldHasSender, EepTelegram* out)
{
    if (d == nullptr || length < 2) return false;
    size_t size;
    switch (d[0])
    {
        case RORG_4BS:
            size = 4;
            break;
        case RORG_RPS:
        case RORG_1BS:
            size = 1;
            break;
        case RORG_VLD:
            // VLD data has no fixed length, so the bytes alone do not show whether a sender and
            // status follow; the caller has to say.
            if (!vldHasSender)
            {
                *out = {d[0], d + 1, length - 1, -1};
                return true;
            }
            // Leaves at least one data byte. With nine bytes, for example, the data takes three
            // and the status is d[8].
            if (length < 2 + SENDER_AND_STATUS) return false;
            *out = {d[0], d + 1, length - 1 - SENDER_AND_STATUS, d[length - 1]};
            return true;
        default:
            return false;
    }
    if (length < 1 + size) return false;
    // A 4BS telegram with all its parts has 1 + 4 + 5 = 10 bytes and its status in d[9]. A shorter
    // one is still accepted, without a status.
    int status = length >= 1 + size + SENDER_AND_STATUS ? d[size + SENDER_AND_STATUS] : -1;
    *out = {d[0], d + 1, size, status};
    return true;
}

// Writes the values of the fields whose conditions hold and returns their count, 0 if none
// applies. It returns -1 when the telegram does not suit the profile or is too short; values may
// then be partly filled and must not be used. The array needs room for EEP_MAX_VALUES entries.
int Eep_Decode(size_t index, const EepTelegram& t, EepValue* values)
{
    EnsureLoaded();
    if (index >= Cat.index.size() || t.data == nullptr) return -1;
    const Profile& p = Cat.profiles[Cat.index[index]];
    if (t.rorg != static_cast<uint8_t>(p.number >> 16)) return -1;
    // With the LRN bit at 0 this is a teach-in telegram, whose data describes the device and holds
    // no measurements.
    if (t.rorg == RORG_4BS && (t.size < 4 || Bits(t.data, LRN_OFFSET_4BS, 1) == 0)) return -1;
    if (t.rorg == RORG_1BS && (t.size < 1 || Bits(t.data, LRN_OFFSET_1BS, 1) == 0)) return -1;
    int n = 0;
    for (uint32_t i = 0; i < p.fieldCount; i++)
    {
        const Field& f = Cat.fields[p.fieldFirst + i];
        bool selected = true;
        // All conditions have to hold. The loop stops at the first that fails, so a field already
        // ruled out does not fail the telegram over a byte missing for a later condition.
        for (uint32_t k = 0; k < f.condCount && selected; k++)
        {
            int holds = Holds(Cat.conditions[f.condFirst + k], t);
            if (holds < 0) return -1;
            selected = holds == 1;
        }
        if (!selected) continue;
        if (!Fits(t, f.offset, f.size) || !Fits(t, f.lowOffset, f.lowSize)) return -1;
        // Further fields are left out once the array is full.
        if (n == static_cast<int>(EEP_MAX_VALUES)) break;
        uint32_t raw = Bits(t.data, f.offset, f.size);
        // High bits 2 and eight low bits 5 join to 2 * 256 + 5 = 517.
        if (f.lowSize != 0)
            raw = static_cast<uint32_t>(static_cast<uint64_t>(raw) << f.lowSize |
                                        Bits(t.data, f.lowOffset, f.lowSize));
        EepValue& v = values[n++];
        v.name = Str(f.name);
        v.unit = Str(f.unit);
        v.text = nullptr;
        v.decimals = f.decimals;
        if (f.kind == Kind::Enum)
        {
            v.value = raw;
            // Stays in place when no item covers the raw value, which is reported along with it.
            v.text = "reserved";
            for (uint32_t k = 0; k < f.enumCount; k++)
            {
                const EnumItem& item = Cat.items[f.enumFirst + k];
                if (raw >= item.low && raw <= item.high)
                {
                    v.text = Str(item.text);
                    break;
                }
            }
            continue;
        }
        // A straight line through both range ends. With raw 255..0 for 0..40, a raw 102 gives (102
        // - 255) * 40 / (0 - 255) = 24. Nothing is clamped: with 0..250 for 0..100, a raw 255
        // gives 102.
        v.value = f.min + (raw - f.rawMin) * (f.max - f.min) / (f.rawMax - f.rawMin);
        if (f.divSize != 0)
        {
            if (!Fits(t, f.divOffset, f.divSize)) return -1;
            uint32_t exponent = Bits(t.data, f.divOffset, f.divSize);
            // A raw 12345 with exponent 2 becomes 123.45; the decimals grow by the same 2, up to
            // the limit, so that the new digits are shown.
            v.value /= std::pow(10.0, exponent);
            v.decimals = std::min(MAX_DECIMALS, v.decimals + static_cast<int>(exponent));
        }
    }
    return n;
}

// Builds one object with the field names as keys: a number becomes a plain value, an enumeration
// an object with value and text. The output string is replaced on success and otherwise left
// alone.
bool Eep_DecodeJson(size_t index, const EepTelegram& telegram, std::string* json)
{
    EepValue values[EEP_MAX_VALUES];
    int n = Eep_Decode(index, telegram, values);
    // Covers a failed decode and a telegram in which no field applied, so an empty object is not
    // produced.
    if (n <= 0) return false;
    std::string out = "{";
    for (int i = 0; i < n; i++)
    {
        if (i > 0) out += ',';
        out += '"';
        // Names and texts go in unescaped. This relies on the Reader, which refuses quotes,
        // backslashes and control characters when it reads the catalogue.
        out += values[i].name;
        out += "\":";
        if (values[i].text != nullptr)
        {
            out += "{\"value\":";
            AppendNumber(&out, values[i].value, 0);
            out += ",\"text\":\"";
            out += values[i].text;
            out += "\"}";
        }
        else
        {
            AppendNumber(&out, values[i].value, values[i].decimals);
        }
    }
    out += '}';
    *json = std::move(out);
    return true;
}
