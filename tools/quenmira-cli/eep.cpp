// quenmira-cli eep: the profile catalogue (built in, with the user's profile files) listed, and
// one telegram decoded by a profile of it, without a gateway.
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "enocean/EnOceanProfiles.h"

namespace cli
{
namespace
{
// One instance serves both subcommands: list reads only filter, while decode reads profile, hex
// and sender.
struct Options
{
    std::string filter, profile, hex;
    bool sender = false;
};

// Folds its own copy of the text. The cast to unsigned char is needed because tolower is undefined
// for the negative values that bytes above 0x7F give where char is signed.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

int List(const Options& o)
{
    // Loaded before the first Eep_Count, so that the walk covers the user's profiles too.
    Eep_LoadUserProfiles();
    const std::string filter = Lower(o.filter);
    for (size_t i = 0; i < Eep_Count(); i++)
    {
        std::string number = Eep_NumberText(Eep_NumberAt(i));
        std::string title = Eep_TitleAt(i);
        // Leaves out the separators, so that A5-02-05 is also found as A50205.
        std::string compact = number.substr(0, 2) + number.substr(3, 2) + number.substr(6, 2);
        if (!filter.empty() &&
            Lower(number + " " + compact + " " + title).find(filter) == std::string::npos)
            continue;
        printf("%s %s\n", number.c_str(), title.c_str());
    }
    return ExitOk;
}

// Hex digits in pairs, spaces between bytes allowed.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out)
{
    std::string digits;
    for (char c : text)
    {
        // A space is skipped only after whole bytes: "A5 02" gives two bytes, but in "A 502" the
        // space follows a single digit, reaches isxdigit and fails the parse.
        if (c == ' ' && digits.size() % 2 == 0) continue;
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    // Refuses an empty text and a half byte at the end, so each pair below is two hex digits and
    // stoul cannot throw.
    if (digits.empty() || digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

int Decode(const Options& o)
{
    EepNumber number;
    // Both arguments are checked before the catalogue is loaded: a malformed one ends with
    // ExitUsage, a well-formed request that cannot be met with ExitRefused.
    if (!Eep_ParseNumber(o.profile.c_str(), &number))
    {
        fprintf(stderr, "quenmira-cli: '%s' is not a profile such as A5-02-05\n",
                o.profile.c_str());
        return ExitUsage;
    }
    std::vector<uint8_t> bytes;
    if (!ParseHex(o.hex, &bytes))
    {
        fprintf(stderr, "quenmira-cli: HEX is not hex\n");
        return ExitUsage;
    }
    Eep_LoadUserProfiles();
    long index = Eep_Find(number);
    if (index < 0)
    {
        fprintf(stderr, "quenmira-cli: %s is not in the catalogue\n",
                Eep_NumberText(number).c_str());
        return ExitRefused;
    }
    EepTelegram telegram;
    EepValue values[EEP_MAX_VALUES];
    // Stays -1 when the telegram cannot be split, so that a failed split and a decode without
    // values end in the same message.
    int n = -1;
    if (Eep_SplitTelegram(bytes.data(), bytes.size(), o.sender, &telegram))
        n = Eep_Decode(static_cast<size_t>(index), telegram, values);
    if (n <= 0)
    {
        fprintf(stderr, "quenmira-cli: not a telegram of %s with values\n",
                Eep_NumberText(number).c_str());
        return ExitRefused;
    }
    for (int i = 0; i < n; i++)
    {
        const EepValue& v = values[i];
        // An enumeration's text takes precedence over a unit, and its value is printed as a whole
        // number.
        if (v.text != nullptr)
            printf("%s %.0f %s\n", v.name, v.value, v.text);
        else if (v.unit[0] != '\0')
            printf("%s %.*f %s\n", v.name, v.decimals, v.value, v.unit);
        else
            printf("%s %.*f\n", v.name, v.decimals, v.value);
    }
    return ExitOk;
}
}  // namespace

void AddEep(CLI::App& app, Run& run)
{
    // Shared because CLI11 writes the parsed values into these members after this function has
    // returned; the callbacks and the function stored in run keep them alive.
    auto o = std::make_shared<Options>();
    auto* eep = app.add_subcommand("eep", "the EnOcean profile catalogue");
    eep->require_subcommand(1);

    auto* list = eep->add_subcommand("list", "print every profile: its number and title");
    list->add_option("FILTER", o->filter, "only profiles whose number or title holds this text");
    // Only chooses the work: main calls run after the parse, once --root has been put into
    // QUENMIRA_ROOT. The reference to run means that it must outlive the parse.
    list->callback([&run, o] { run = [o] { return List(*o); }; });

    auto* decode =
        eep->add_subcommand("decode",
                            "decode a radio telegram: one NAME VALUE UNIT line per field (an "
                            "enumeration's text in place of a unit)");
    decode->add_option("PROFILE", o->profile, "the profile, A5-02-05 or A50205")->required();
    decode
        ->add_option("HEX", o->hex,
                     "the telegram, RORG first; sender and status may follow (for D2 only "
                     "with --sender)")
        ->required();
    decode->add_flag("--sender", o->sender,
                     "a D2 telegram's last five bytes are sender and status");
    decode->callback([&run, o] { run = [o] { return Decode(*o); }; });
}
}  // namespace cli
