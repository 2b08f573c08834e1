// The sensor table: learning senders, the sensor list and the learning history on the writable
// partition, and the telegram processing that picks out the telegrams of known sensors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EnOcean.h"
#include "le_log.h"
#include "le_root.h"

SensorEntry Sensor[SENSOR_COUNT];
uint8_t LearnMode = 0;
uint64_t LearnModeTime = 0;

namespace
{
constexpr bool NotStarted = false;
}
RadioUplinks Uplinks = {&NotStarted, &NotStarted, &NotStarted, nullptr, nullptr, nullptr, nullptr};

void NoteLearnChanged()
{
    if (Uplinks.LearnChanged) Uplinks.LearnChanged();
}

namespace
{
void IdText(const uint8_t* id, char* text)
{
    static const char digits[] = "0123456789abcdef";
    text[0] = 'E';
    for (int i = 0; i < 4; i++)
    {
        text[1 + 2 * i] = digits[id[i] >> 4];
        text[2 + 2 * i] = digits[id[i] & 0x0f];
    }
    text[SENSOR_ID_LEN] = '\0';
}

// Writes text to path whole: a new file beside it, flushed to disk and renamed over the old one,
// then the folder flushed so that the rename itself is on the disk. A kill or a power cut leaves
// the old text or the new one. The new file is always made afresh, never opened through a link:
// one left at its name by a crash, or planted there, is removed (unlink takes the name, not what
// a link points at); and the rename replaces a link at path itself. So nothing outside the
// folder is ever written.
bool ReplaceFile(const std::string& path, const std::string& text)
{
    const std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0)
    {
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();)
    {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            ok = n < 0 && errno == EINTR;
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0)
    {
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = fsync(dir) == 0;
    close(dir);
    return ok;
}

// Reads a regular file whole. True also when there is none, or when a link or anything else
// that is not a regular file stands at path: that is neither followed nor read (and a FIFO does
// not block), and the rewrite replaces it. False when the file is there but cannot be read.
bool ReadRegularFile(const std::string& path, std::string* text)
{
    text->clear();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ELOOP;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode))
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        {
            if (n > 0) text->append(buf, static_cast<size_t>(n));
        }
        ok = n == 0;
    }
    close(fd);
    return ok;
}

bool IsFree(const SensorEntry& s)
{
    return s.SensorID[0] == '\0' || s.SensorID[0] == '\n';
}
}  // namespace

bool StartsWithSensorId(const char* text)
{
    if (text == nullptr || text[0] != 'E') return false;
    for (size_t i = 1; i < SENSOR_ID_LEN; i++)
    {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool IsSensorId(const char* text)
{
    return StartsWithSensorId(text) && (text[SENSOR_ID_LEN] == '\0' || text[SENSOR_ID_LEN] == '\n');
}

void ReadSensors()
{
    FILE* f = fopen(le_root_Path(SENSOR_FILE).c_str(), "r");
    if (f == nullptr) return;
    // A line's identifier is its first nine characters, whatever follows them: a carriage
    // return from a file edited on another system, a trailing space.
    char* line = nullptr;
    size_t capacity = 0;
    int record = 0;
    while (record < SENSOR_COUNT && getline(&line, &capacity, f) >= 0)
    {
        if (line[0] == '\n' || line[0] == '\0') continue;
        if (!StartsWithSensorId(line))
        {
            // Only a well-formed identifier may name a Data Hub branch.
            LE_INFO("Skipped sensor list line '%s'", le_log_SafeText(line, SENSOR_ID_LEN).c_str());
            continue;
        }
        memcpy(Sensor[record].SensorID, line, SENSOR_ID_LEN);
        Sensor[record].SensorID[SENSOR_ID_LEN] = '\0';
        record++;
    }
    free(line);
    fclose(f);
}

int WriteSensor(const char* sensorId)
{
    if (sensorId != nullptr)
    {
        for (SensorEntry& s : Sensor)
        {
            if (strcmp(s.SensorID, sensorId) == 0)
            {
                s.DeleteTime = 0;
                return 0;
            }
        }
    }
    std::string text;
    SensorEntry* freeRecord = nullptr;
    for (SensorEntry& s : Sensor)
    {
        if (!IsFree(s))
        {
            text.append(s.SensorID, SENSOR_ID_LEN);
            text += '\n';
        }
        else if (freeRecord == nullptr)
        {
            freeRecord = &s;
        }
    }
    std::string line;
    if (sensorId != nullptr && freeRecord != nullptr)
    {
        memcpy(freeRecord->SensorID, sensorId, SENSOR_ID_LEN);
        freeRecord->SensorID[SENSOR_ID_LEN] = '\0';
        freeRecord->DeleteTime = 0;
        line = std::string(freeRecord->SensorID) + "\n";
        text += line;
    }
    // The table is right whatever the disk says; the next change writes the list again.
    if (le_root_MakeDir("/mnt/userrw") != LE_OK || !ReplaceFile(le_root_Path(SENSOR_FILE), text))
    {
        LE_INFO("Cannot write %s: %m", SENSOR_FILE);
    }
    if (!line.empty()) AddHistory(line.c_str());
    return 1;
}

void AddHistory(const char* line)
{
    std::string path = le_root_Path(HISTORY_FILE);
    // The history grows by a whole rewrite, as the sensor list does: an append cut short by a
    // power cut would glue its piece to the next line, and an append follows a link planted at
    // the name. What a link there points at is neither read nor kept.
    std::string history;
    if (!ReadRegularFile(path, &history))
    {
        // Rewriting what could not be read would lose it.
        LE_INFO("Cannot add to %s: %m", HISTORY_FILE);
        return;
    }
    for (size_t at = 0; at < history.size();)
    {
        if (history.compare(at, SENSOR_ID_LEN, line, SENSOR_ID_LEN) == 0) return;
        size_t end = history.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (!history.empty() && history.back() != '\n') history += '\n';
    history += line;
    if (!ReplaceFile(path, history)) LE_INFO("Cannot add to %s: %m", HISTORY_FILE);
}

void CheckLearnWindow()
{
    if (LearnMode && UserTimeMs() - LearnModeTime > LEARN_WINDOW_MS)
    {
        LearnMode = 0;
        LE_INFO("Learn mode OFF.");
        NoteLearnChanged();
    }
}

bool TelegramSender(const uint8_t* d, size_t l, char* id, char* eep)
{
    eep[0] = '\0';
    if (l == 0) return false;
    bool secure = *Uplinks.Secure;
    switch (d[0])
    {
        case 0xF6:
        case 0xD5:
            if (secure || l < 6) return false;
            IdText(d + 2, id);
            return true;
        case 0xA5:
            if (secure || l < 9) return false;
            IdText(d + 5, id);
            // A teach-in telegram (LRN bit clear) of variant 2 (DB0.7 set): FUNC in six bits,
            // TYPE in seven, the manufacturer in eleven.
            if (*Uplinks.TeachInProfile && (d[4] & 0x08) == 0 && (d[4] & 0x80) != 0)
            {
                unsigned func = d[1] >> 2;
                unsigned type = (d[1] & 0x03) << 5 | d[2] >> 3;
                unsigned maker = (d[2] & 0x07) << 8 | d[3];
                snprintf(eep, PROFILE_LEN + 1, "a5%02x%02x", func, type);
                LE_INFO("Teach-in of %s: profile %s, manufacturer 0x%03x", id, eep, maker);
            }
            return true;
        case 0xD2:
            if (secure || LearnMode || l < 6) return false;
            IdText(d + l - 5, id);
            return true;
        case 0xD4:
            if (secure || l < 9) return false;
            IdText(d + l - 5, id);
            snprintf(eep, PROFILE_LEN + 1, "%02x%02x%02x", d[l - 6], d[l - 7], d[l - 8]);
            return true;
        case 0x32:
            if (l < 6) return false;
            IdText(d + l - 5, id);
            return true;
        case 0x35:
            if (l != 20) return false;
            IdText(d + 15, id);
            return true;
        default:
            return false;
    }
}

int FindEnabledSensor(const char* sensorId)
{
    // Identifiers are nine characters and a NUL: one fixed-size compare a record.
    char key[sizeof Sensor[0].SensorID] = {};
    strncpy(key, sensorId, SENSOR_ID_LEN);
    for (int i = 0; i < SENSOR_COUNT; i++)
    {
        if (Sensor[i].Enabled && memcmp(Sensor[i].SensorID, key, SENSOR_ID_LEN + 1) == 0) return i;
    }
    return -1;
}

void ProcessTelegram(const uint8_t* data, size_t length, int rssi)
{
    char id[SENSOR_ID_LEN + 1];
    char eep[PROFILE_LEN + 1];
    if (!TelegramSender(data, length, id, eep)) return;
    LE_INFO("%s", id);

    if (LearnMode)
    {
        if (UserTimeMs() - LearnModeTime > LEARN_WINDOW_MS)
        {
            LearnMode = 0;
            LE_INFO("Learn mode OFF");
            NoteLearnChanged();
        }
        else
        {
            if (WriteSensor(id) != 0)
            {
                Uplinks.Learned(id, eep);
                LE_INFO("%s", id);
                LE_INFO("%s", eep);
            }
            return;
        }
    }
    int i = FindEnabledSensor(id);
    if (i < 0)
    {
        NoteUnknownSender(id, data[0], rssi);
        return;
    }
    LE_INFO("%s", Sensor[i].Profile);
    Uplinks.Publish(i, data, length);
    if (rssi != NO_RSSI && Uplinks.Signal) Uplinks.Signal(i, rssi);
}

// ---- senders heard while not learned

namespace
{
struct UnknownSender
{
    char id[SENSOR_ID_LEN + 1];
    uint8_t rorg;
    int dbm;
    uint64_t lastSeenMs;  // the real-time clock's user time
    uint64_t count;
};
// The latest heard first; at most UNKNOWN_SENDERS_MAX.
std::vector<UnknownSender> Unknown;
uint64_t UnknownCount = 0;
uint64_t UnknownVersion = 0;
}  // namespace

void NoteUnknownSender(const char* sensorId, uint8_t rorg, int dbm)
{
    UnknownCount++;
    UnknownVersion++;
    UnknownSender heard{};
    auto it = std::find_if(Unknown.begin(), Unknown.end(),
                           [&](const UnknownSender& u)
                           { return strncmp(u.id, sensorId, SENSOR_ID_LEN) == 0; });
    if (it != Unknown.end())
    {
        heard = *it;
        Unknown.erase(it);
    }
    else
    {
        snprintf(heard.id, sizeof heard.id, "%s", sensorId);
        if (Unknown.size() >= UNKNOWN_SENDERS_MAX) Unknown.pop_back();
    }
    heard.rorg = rorg;
    heard.dbm = dbm;
    heard.lastSeenMs = UserTimeMs();
    heard.count++;
    Unknown.insert(Unknown.begin(), heard);
}

uint64_t UnknownTelegrams()
{
    return UnknownCount;
}

uint64_t UnknownSendersVersion()
{
    return UnknownVersion;
}

std::string UnknownSendersJson()
{
    std::string out = "[";
    for (const UnknownSender& u : Unknown)
    {
        char rssi[16] = "null";
        if (u.dbm != NO_RSSI) snprintf(rssi, sizeof rssi, "%d", u.dbm);
        char item[160];
        snprintf(item, sizeof item,
                 "%s{\"id\":\"%s\",\"rorg\":\"%02X\",\"rssi\":%s,\"last_seen\":%llu,"
                 "\"count\":%llu}",
                 out.size() > 1 ? "," : "", u.id, u.rorg, rssi,
                 static_cast<unsigned long long>(u.lastSeenMs / 1000),
                 static_cast<unsigned long long>(u.count));
        out += item;
    }
    out += "]";
    return out;
}
