// The profile catalogue against a second, independent decoder: the eep-transcoder package
// (tests/enocean-oracle, installed by scripts/bootstrap). For every profile of RORG A5, F6 and
// D5 that both know, random 4BS telegrams and every one-byte telegram go through both and every
// field is compared. Fields are paired by the bits they are read from, found by flipping one bit at
// a time, since the two name them differently; a field of ours that none of its fields reads (at
// least half the same bits) is listed, not compared. Skipped when node or the package is missing.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "enocean/EnOceanProfiles.h"
#include "test_support.h"

namespace
{
const std::string Node = "/usr/bin/node";

// Fields where the package is wrong or decodes nothing, worked out from the profiles' field
// definitions; each is checked to still differ, so that a fixed package shows up here.
struct KnownDifference
{
    const char* profile;
    const char* field;  // ours
    const char* reason;
};

const KnownDifference KNOWN_DIFFERENCES[] = {
    {"A5-38-08", "Dimming_value",
     "the package scales DB2 to 0..100 % always; it is 0..255 or a percentage by DB0.2"},
    {"A5-09-05", "Concentration", "the package leaves out the scale multiplier of DB0.1..0"},
    {"F6-10-00", "Window_handle", "the package gives a code of its own, not DB0.7..4 (0xF closed)"},
    {"A5-13-06", "Latitude",
     "the package scales DB2 alone to -90..90 °; it is the low byte of 12 bits, DB3.7..4 the high"},
    {"A5-13-06", "Longitude",
     "the package scales DB1 alone to -180..180 °; it is the low byte of 12 bits, DB3.3..0 the "
     "high"},
};

// 4BS telegrams drawn at random; a one-byte telegram is tried with every data byte and every
// T21 and NU.
constexpr size_t RANDOM_TELEGRAMS = 400;
// Telegrams whose bits are flipped one by one: random ones, and a few of each set of fields
// that our decoding gives (a message, a layout), so that every message is seen.
constexpr int RANDOM_BASES = 6;
constexpr int BASES_PER_MESSAGE = 3;

struct Telegram
{
    std::vector<uint8_t> data;  // RORG first
    uint8_t status;
};

// One decoding: field name to value; absent when the telegram gave no values.
using Fields = std::map<std::string, double>;

size_t DataSize(uint8_t rorg)
{
    return rorg == 0xA5 ? 4 : 1;
}

// The LRN bit (4BS DB0.3, 1BS DB0.3) as a bit offset in the data, or -1.
int LearnBit(uint8_t rorg)
{
    return rorg == 0xA5 ? 28 : rorg == 0xD5 ? 4 : -1;
}

void SetLearnBit(Telegram* t)
{
    int bit = LearnBit(t->data[0]);
    if (bit >= 0) t->data[1 + bit / 8] |= static_cast<uint8_t>(1 << (7 - bit % 8));
}

bool LearnBitSet(uint8_t rorg, const std::vector<uint8_t>& data)
{
    int bit = LearnBit(rorg);
    return bit < 0 || (data[1 + bit / 8] >> (7 - bit % 8) & 1) != 0;
}

// Random data with the LRN bit marking a data telegram. Most bytes are near 0 or 255 or have a
// small high nibble, so that commands and selectors of a few values come up often.
Telegram RandomTelegram(uint8_t rorg, std::mt19937& random)
{
    Telegram t{{rorg}, 0};
    for (size_t i = 0; i < DataSize(rorg); i++)
    {
        uint8_t b = static_cast<uint8_t>(random());
        switch (random() % 4)
        {
            case 1:
                b = static_cast<uint8_t>(b % 8);
                break;
            case 2:
                b = static_cast<uint8_t>(0xF8 | (b % 8));
                break;
            case 3:
                b = static_cast<uint8_t>(b & 0x7F);
                break;
        }
        t.data.push_back(b);
    }
    SetLearnBit(&t);
    if (rorg == 0xF6) t.status = static_cast<uint8_t>((random() % 4) << 4);  // T21 and NU
    return t;
}

// The telegrams compared: random 4BS ones, or every one-byte telegram.
std::vector<Telegram> ComparedTelegrams(uint8_t rorg, std::mt19937& random)
{
    std::vector<Telegram> out;
    if (rorg == 0xA5)
    {
        for (size_t k = 0; k < RANDOM_TELEGRAMS; k++)
            out.push_back(RandomTelegram(rorg, random));
        return out;
    }
    for (int status = 0; status < 4; status++)
        for (int b = 0; b < 256; b++)
        {
            Telegram t{{rorg, static_cast<uint8_t>(b)}, static_cast<uint8_t>(status << 4)};
            SetLearnBit(&t);
            out.push_back(t);
        }
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char b[3];
    for (uint8_t v : bytes)
    {
        snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

std::optional<Fields> Ours(size_t index, const Telegram& t, std::map<std::string, int>* decimals)
{
    EepTelegram telegram{t.data[0], t.data.data() + 1, t.data.size() - 1, t.status};
    EepValue values[EEP_MAX_VALUES];
    int n = Eep_Decode(index, telegram, values);
    if (n < 0) return std::nullopt;
    Fields f;
    for (int i = 0; i < n; i++)
    {
        f[values[i].name] = values[i].value;
        (*decimals)[values[i].name] = values[i].text ? 0 : values[i].decimals;
    }
    return f;
}

std::optional<Fields> Theirs(const nlohmann::json& answer)
{
    if (answer.is_null()) return std::nullopt;
    Fields f;
    for (auto& [key, value] : answer.items())
        f[key] = value.is_null() ? NAN : value.get<double>();
    return f;
}

// The telegrams of one profile: the random ones, then per base telegram the base and each data
// bit (but the LRN bit) flipped.
struct ProfileRun
{
    size_t index;
    std::string number;
    uint8_t rorg;
    std::vector<Telegram> telegrams;
    size_t compared;  // the first telegrams, whose fields are compared
    size_t bases;     // then each base telegram and its flipped ones
    size_t bits;
};

// Which data bits change each field's value, from the flipped telegrams.
std::map<std::string, std::set<size_t>> Footprints(const ProfileRun& run,
                                                   const std::vector<std::optional<Fields>>& d)
{
    std::map<std::string, std::set<size_t>> prints;
    size_t at = run.compared;
    for (size_t b = 0; b < run.bases; b++)
    {
        const auto& base = d[at++];
        for (size_t bit = 0; bit < run.bits; bit++)
        {
            if (static_cast<int>(bit) == LearnBit(run.rorg)) continue;
            const auto& flipped = d[at++];
            if (!base || !flipped) continue;
            for (auto& [name, value] : *base)
            {
                auto other = flipped->find(name);
                if (other == flipped->end() || std::isnan(value) || std::isnan(other->second))
                    continue;
                if (std::fabs(value - other->second) > 1e-9) prints[name].insert(bit);
            }
        }
    }
    return prints;
}

double Overlap(const std::set<size_t>& a, const std::set<size_t>& b)
{
    size_t both = 0;
    for (size_t x : a)
        both += b.count(x);
    size_t either = a.size() + b.size() - both;
    return either ? static_cast<double>(both) / static_cast<double>(either) : 0;
}

const KnownDifference* Known(const std::string& profile, const std::string& field)
{
    for (const auto& k : KNOWN_DIFFERENCES)
        if (profile == k.profile && field == k.field) return &k;
    return nullptr;
}

TEST(ProfileOracle, FieldsAgreeWithASecondDecoder)
{
    if (access(Node.c_str(), X_OK) != 0)
        GTEST_SKIP() << Node << " is missing: scripts/bootstrap installs it";
    if (!std::filesystem::exists(QUENMIRA_ORACLE_DIR "/node_modules/eep-transcoder"))
        GTEST_SKIP() << QUENMIRA_ORACLE_DIR
            "/node_modules is missing: scripts/bootstrap runs npm ci";

    Eep_Reset();
    std::vector<ProfileRun> runs;
    nlohmann::json request = nlohmann::json::array();
    for (size_t i = 0; i < Eep_Count(); i++)
    {
        uint8_t rorg = static_cast<uint8_t>(Eep_NumberAt(i) >> 16);
        if (rorg != 0xA5 && rorg != 0xF6 && rorg != 0xD5) continue;
        ProfileRun run{i, Eep_NumberText(Eep_NumberAt(i)), rorg, {}, 0, 0, DataSize(rorg) * 8};
        std::mt19937 random(Eep_NumberAt(i));
        run.telegrams = ComparedTelegrams(rorg, random);
        run.compared = run.telegrams.size();
        std::vector<Telegram> bases;
        std::map<std::string, int> perMessage;
        for (size_t k = 0; k < run.compared; k++)
        {
            std::map<std::string, int> decimals;
            auto fields = Ours(i, run.telegrams[k], &decimals);
            if (!fields) continue;
            std::string message;
            for (auto& f : *fields)
                message += f.first + " ";
            if (perMessage[message]++ < BASES_PER_MESSAGE) bases.push_back(run.telegrams[k]);
        }
        for (int b = 0; b < RANDOM_BASES; b++)
            bases.push_back(RandomTelegram(rorg, random));
        run.bases = bases.size();
        for (const Telegram& base : bases)
        {
            run.telegrams.push_back(base);
            for (size_t bit = 0; bit < run.bits; bit++)
            {
                if (static_cast<int>(bit) == LearnBit(rorg)) continue;
                Telegram t = base;
                t.data[1 + bit / 8] ^= static_cast<uint8_t>(1 << (7 - bit % 8));
                run.telegrams.push_back(t);
            }
        }
        nlohmann::json telegrams = nlohmann::json::array();
        for (const auto& t : run.telegrams)
            telegrams.push_back({Hex(t.data), t.status});
        request.push_back({{"profile", run.number}, {"telegrams", telegrams}});
        runs.push_back(std::move(run));
    }

    char dirTemplate[] = "/tmp/quenmira-oracle-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    std::ofstream(dir + "/request.json") << request.dump();
    std::string out, err;
    int rc = RunProgram(
        Node, {QUENMIRA_ORACLE_DIR "/decode.js", dir + "/request.json", dir + "/answer.json"}, &out,
        &err, "", 120000);
    nlohmann::json answer;
    std::ifstream(dir + "/answer.json") >> answer;
    std::filesystem::remove_all(dir);
    ASSERT_EQ(rc, 0) << err;
    ASSERT_EQ(answer.size(), runs.size());

    int profiles = 0, fields = 0, values = 0, differing = 0, unpaired = 0;
    std::set<std::string> knownSeen;
    for (size_t p = 0; p < runs.size(); p++)
    {
        const ProfileRun& run = runs[p];
        if (answer[p].is_null())
        {
            printf("eep-transcoder does not know %s\n", run.number.c_str());
            continue;
        }
        std::vector<std::optional<Fields>> ours, theirs;
        std::map<std::string, int> decimals;
        for (size_t k = 0; k < run.telegrams.size(); k++)
        {
            ours.push_back(Ours(run.index, run.telegrams[k], &decimals));
            theirs.push_back(LearnBitSet(run.rorg, run.telegrams[k].data) ? Theirs(answer[p][k])
                                                                          : std::nullopt);
        }
        auto ourPrints = Footprints(run, ours);
        auto theirPrints = Footprints(run, theirs);
        bool compared = false;
        for (auto& [name, print] : ourPrints)
        {
            std::string best;
            double bestOverlap = 0.5;
            for (auto& [key, other] : theirPrints)
            {
                double o = Overlap(print, other);
                if (o >= bestOverlap)
                {
                    bestOverlap = o;
                    best = key;
                }
            }
            if (best.empty())
            {
                unpaired++;
                printf("No field of eep-transcoder reads the bits of %s %s\n", run.number.c_str(),
                       name.c_str());
                continue;
            }
            compared = true;
            fields++;
            double tolerance = 0.5 * std::pow(10.0, -decimals[name]) + 1e-9;
            std::string example;
            for (size_t k = 0; k < run.compared; k++)
            {
                if (!ours[k] || !theirs[k] || !ours[k]->count(name) || !theirs[k]->count(best))
                    continue;
                double a = ours[k]->at(name), b = theirs[k]->at(best);
                values++;
                if (!(std::fabs(a - b) <= tolerance) && example.empty())
                    example = Hex(run.telegrams[k].data) + " status " +
                              std::to_string(run.telegrams[k].status) + ": ours " +
                              std::to_string(a) + ", theirs " + std::to_string(b);
            }
            const KnownDifference* known = Known(run.number, name);
            if (!example.empty())
            {
                differing++;
                if (known)
                    knownSeen.insert(run.number + " " + name);
                else
                    ADD_FAILURE() << run.number << " " << name << " (theirs " << best
                                  << ") differs: " << example;
            }
        }
        profiles += compared;
        if (!compared)
            printf("eep-transcoder decodes none of the fields of %s\n", run.number.c_str());
    }
    for (const auto& k : KNOWN_DIFFERENCES)
        EXPECT_TRUE(knownSeen.count(std::string(k.profile) + " " + k.field))
            << k.profile << " " << k.field << " no longer differs: " << k.reason;
    printf(
        "Compared with eep-transcoder: %d profiles, %d fields, %d values; %d fields differ "
        "(known differences), %d of ours paired with none of its\n",
        profiles, fields, values, differing, unpaired);
    RecordProperty("profiles", profiles);
    RecordProperty("fields", fields);
    RecordProperty("differing", differing);
}
}  // namespace
