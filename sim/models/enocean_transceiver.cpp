/*
 * Decodes the byte stream coming from the gateway into ESP3 frames, stores them, and carries out
 * and acknowledges the common commands among them. Traffic the other way, from commands, timers
 * and bursts alike, ends in Write, which passes bytes to the link. Each hosted sensor lives in a
 * heap record that a periodic timer may point to, so records must keep their address and outlive
 * their timers. AddCommands exposes all this as ctl commands that work on the same sensors, frame
 * record and learn-mode state as the gateway traffic.
 */
#include "enocean_transceiver.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "le_clock.h"
#include "le_log.h"

namespace sim
{

namespace
{
// Reads four bytes, most significant first, with no bounds check: the caller must have made sure
// that at + 3 lies inside b.
uint32_t Be32(const esp3::Bytes& b, size_t at)
{
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// When the bytes written so far have left the line, counted from the start of a burst.
uint64_t LineMs(uint64_t bytes, bool roundUp)
{
    // Scaled by 1000 before dividing, so the integer quotient is in milliseconds. 2400 bytes give
    // 24000000 / 460800 = 52.08, that is 52 rounded down and 53 rounded up.
    const uint64_t bits = bytes * EnOceanTransceiver::BitsPerByte * 1000;
    return (bits + (roundUp ? EnOceanTransceiver::LineBaud - 1 : 0)) / EnOceanTransceiver::LineBaud;
}

// Takes a point in time rather than a duration and returns at once when it has passed, so delays
// in a sequence of waits do not add up.
void WaitUntil(uint64_t ms)
{
    // Read once, so that the value compared is also the one subtracted and the unsigned difference
    // cannot wrap.
    const uint64_t now = le_clock_NowMs();
    if (now < ms) le_clock_SleepMs(ms - now);
}

// %g drops trailing zeros: 1500 becomes "1.5" and 60000 becomes "60".
std::string Seconds(uint32_t ms)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%g", ms / 1000.0);
    return buf;
}

// Accepts plain decimal digits only: a sign, a space, trailing text ("12x") or a number beyond 32
// bits gives false. *count is meaningful only after true, since "12x" still stores 12 and other
// failures leave it untouched.
bool ParseCount(const std::string& text, uint32_t* count)
{
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *count);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}
}  // namespace

EnOceanTransceiver::~EnOceanTransceiver()
{
    // The timers carry raw pointers to the Hosted records, so they have to go before sensors_
    // frees those records. Sensors without a period have no timer.
    for (auto& h : sensors_)
    {
        if (h->timer) le_timer_Delete(h->timer);
    }
}

void EnOceanTransceiver::Write(const esp3::Bytes& bytes)
{
    // Without a link the bytes are dropped silently, and callers are not told.
    if (link_ == nullptr) return;
    link_->Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void EnOceanTransceiver::Record(esp3::Bytes frame)
{
    // The size is added before the move, which leaves frame without its contents.
    receivedBytes_ += frame.size();
    received_.push_back(std::move(frame));
    // Counts the oldest frames to forget and erases them in one go afterwards. The newest frame
    // stays even when it alone exceeds the limit, because drop + 1 must remain below the number of
    // frames.
    size_t drop = 0;
    while (receivedBytes_ > MaxRecordedBytes && drop + 1 < received_.size())
        receivedBytes_ -= received_[drop++].size();
    if (drop > 0)
    {
        LE_WARN("%zu old frames from the gateway forgotten (esp3-sent --clear keeps room)", drop);
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

void EnOceanTransceiver::ClearReceived()
{
    received_.clear();
    // Has to be reset with the list: a stale total would make Record push out new frames too
    // early.
    receivedBytes_ = 0;
}

bool EnOceanTransceiver::LearnMode() const
{
    // No timer ends learn mode; it expires by this comparison whenever someone asks. learnOn_
    // itself stays true after the time is up.
    return learnOn_ && le_clock_NowMs() < learnUntilMs_;
}

void EnOceanTransceiver::Receive(std::string_view bytes)
{
    auto frames = decoder_.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                le_clock_NowMs());
    for (auto& f : frames)
    {
        // The text is made before Record takes the bytes, as both log lines below need it.
        const std::string hex = esp3::ToHex(f.bytes);
        Record(std::move(f.bytes));
        if (!f.ok)
        {
            LE_WARN("Frame with a wrong CRC or cut short from the gateway, not answered: %s",
                    hex.c_str());
            continue;
        }
        LE_DEBUG("Frame from the gateway: %s", hex.c_str());
        // Other packet types are recorded but get no response.
        if (f.packet.type != esp3::CommonCommandPacket) continue;
        // Remembered so that only a change from off to on triggers the teach-ins. A second learn
        // command during learn mode merely sets a new end time, while one after expiry counts as a
        // new start.
        const bool wasLearning = LearnMode();
        HandleCommand(f.packet.data);
        // Sent whatever HandleCommand made of the data, so unknown or too short commands are
        // confirmed too. The response goes out ahead of any teach-in telegram.
        Send({esp3::ResponsePacket, {ReturnOk}, {}});
        if (!wasLearning && LearnMode())
        {
            for (const auto& h : sensors_)
                Send(h->sensor->TeachInTelegram());
        }
    }
}

// Byte 0 is the command code and the rest its arguments. Unknown codes and commands too short for
// their arguments change nothing, and the caller is not informed.
void EnOceanTransceiver::HandleCommand(const esp3::Bytes& data)
{
    if (data.empty()) return;
    if (data[0] == CmdWriteLearnMode && data.size() >= 2)
    {
        learnOn_ = data[1] != 0;
        if (learnOn_)
        {
            // The duration sits in bytes 2 to 5 and is optional: 17 01 00 00 75 30 turns learn
            // mode on for 30000 ms, while a missing or zero duration means DefaultLearnMs.
            uint32_t ms = data.size() >= 6 ? Be32(data, 2) : 0;
            if (ms == 0) ms = DefaultLearnMs;
            learnUntilMs_ = le_clock_NowMs() + ms;
            LE_INFO("Learn mode on for %u ms", ms);
        }
        else
        {
            LE_INFO("Learn mode off");
        }
    }
    else if (data[0] == CmdDeleteSecureDevice && data.size() >= 5)
    {
        // Only noted: a hosted sensor with this identifier stays and keeps sending. Repeated
        // deletes of one identifier are each kept.
        deletes_.push_back(Be32(data, 1));
        LE_INFO("Secure device %s deleted", SensorIdText(deletes_.back()).c_str());
    }
}

esp3::Bytes EnOceanTransceiver::Noise(uint32_t count, uint32_t seed)
{
    // The engine's numbers are fixed by the standard, unlike those of its distributions.
    std::minstd_rand random(seed == 0 ? 1 : seed);
    // One engine step yields one byte, taken from bits 8 to 15 of the number. Seeds 0 and 1 give
    // the same bytes. count is not limited here; esp3-noise checks it against MaxNoise.
    esp3::Bytes noise(count);
    for (auto& b : noise)
        b = static_cast<uint8_t>(random() >> 8);
    Write(noise);
    return noise;
}

// The sensor keeps a reference to profile, which must therefore outlive this object. An everyMs of
// 0 means no timer: the sensor then sends only on request.
bool EnOceanTransceiver::AddSensor(const EepProfile& profile, uint32_t id, bool secure,
                                   uint32_t everyMs)
{
    // Keeps identifiers unique, which FindSensor relies on when it returns the first match.
    if (FindSensor(id) != nullptr) return false;
    auto h = std::make_unique<Hosted>(
        Hosted{this, std::make_unique<VirtualSensor>(profile, id, secure), everyMs, nullptr,
               // Seeded by the identifier: a sensor drifts the same way in every run.
               std::minstd_rand(id == 0 ? 1 : id)});
    if (everyMs > 0)
    {
        h->timer = le_timer_Create(("sensor " + SensorIdText(id)).c_str());
        le_timer_SetMsInterval(h->timer, everyMs);
        // 0 repeats without end.
        le_timer_SetRepeat(h->timer, 0);
        le_timer_SetHandler(h->timer, OnPeriod);
        // The record is allocated on its own, so this pointer stays valid when sensors_ grows or h
        // is moved into it.
        le_timer_SetContextPtr(h->timer, h.get());
        le_timer_Start(h->timer);
    }
    LE_INFO("Sensor %s (%s%s) added", SensorIdText(id).c_str(), profile.name,
            secure ? ", secure" : "");
    sensors_.push_back(std::move(h));
    return true;
}

// Static because the timer takes a plain function; the context pointer leads back to the sensor
// and its transceiver. The drift changes the sensor's stored values, so a later sensor-send
// continues from them.
void EnOceanTransceiver::OnPeriod(le_timer_Ref_t timer)
{
    auto* h = static_cast<Hosted*>(le_timer_GetContextPtr(timer));
    h->sensor->Vary(h->random);
    h->owner->Send(h->sensor->DataTelegram());
}

VirtualSensor* EnOceanTransceiver::FindSensor(uint32_t id)
{
    for (auto& h : sensors_)
    {
        if (h->sensor->Id() == id) return h->sensor.get();
    }
    return nullptr;
}

std::vector<const VirtualSensor*> EnOceanTransceiver::Sensors() const
{
    // The pointers are borrowed: the sensors still belong to this object.
    std::vector<const VirtualSensor*> out;
    for (const auto& h : sensors_)
        out.push_back(h->sensor.get());
    return out;
}

// Sleeps in the calling thread until the burst has ended. With a 24-byte frame, 1000 telegrams are
// 240000 bits, so it returns after 521 ms at the earliest.
int64_t EnOceanTransceiver::Burst(const VirtualSensor& sensor, uint32_t count)
{
    // Encoded once: all telegrams of a burst are identical, with no drift between them.
    const esp3::Bytes frame = esp3::Encode(sensor.DataTelegram());
    const uint64_t start = le_clock_NowMs();
    uint64_t written = 0;
    for (uint32_t i = 0; i < count; i++)
    {
        // Due times count from the start of the burst, so after a delay the overdue frames follow
        // without this wait until the schedule is met again.
        WaitUntil(start + LineMs(written, false));
        // A gateway slower than the line holds the burst back instead of losing bytes.
        size_t backlog = link_ ? link_->Backlog() : 0;
        uint64_t since = le_clock_NowMs();
        // Waits for the backlog to empty completely, not just to shrink. Without a link it is 0
        // and the loop, which uses link_ unchecked, is not entered.
        while (backlog > 0)
        {
            // Frames written before this point are not taken back.
            if (le_clock_NowMs() - since > StallMs) return -1;
            le_clock_SleepMs(1);
            const size_t now = link_->Backlog();
            // Any progress restarts the stall clock, so a slow reader may take far longer than
            // StallMs in total; only a standstill of that length ends the burst.
            if (now < backlog) since = le_clock_NowMs();
            backlog = now;
        }
        Write(frame);
        written += frame.size();
    }
    // Rounded up, unlike the waits between frames, so the reported time is never shorter than the
    // line needs for the bytes.
    WaitUntil(start + LineMs(written, true));
    return static_cast<int64_t>(le_clock_NowMs() - start);
}

// Returns nullptr exactly when *error has been filled, so callers can return it directly. Text
// that is no identifier is a usage error; a well-formed but unknown one is a plain failure.
VirtualSensor* EnOceanTransceiver::SensorArg(CtlCommands& ctl, const std::string& command,
                                             const std::string& text, CtlResult* error)
{
    uint32_t id;
    if (!ParseSensorId(text, &id))
    {
        *error = ctl.UsageError(command, "'" + text + "' is not a sensor ID (eight hex digits)");
        return nullptr;
    }
    VirtualSensor* s = FindSensor(id);
    if (s == nullptr) *error = CtlFail("no sensor " + SensorIdText(id) + " (sensor-add first)");
    return s;
}

void EnOceanTransceiver::AddCommands(CtlCommands& ctl)
{
    // The handlers hold raw pointers to ctl and this object, so both must exist for as long as
    // commands can run. The two numbers given with each command bound its argument count, which
    // lets handlers read args[0] unchecked.
    CtlCommands* c = &ctl;
    ctl.Add("esp3-send", "HEX",
            "the EnOcean transceiver writes these bytes to the gateway as they are", 1, 63,
            [this, c](const CtlCommands::Args& args)
            {
                // Joined with spaces, so the bytes may come as one argument or as several.
                std::string text;
                for (const auto& a : args)
                    text += (text.empty() ? "" : " ") + a;
                esp3::Bytes bytes;
                if (!esp3::ParseHex(text, &bytes) || bytes.empty())
                {
                    return c->UsageError("esp3-send", "'" + text + "' is not hex bytes");
                }
                Write(bytes);
                return CtlResult{};
            });
    ctl.Add("esp3-noise", "COUNT [--seed N]",
            "the transceiver writes COUNT (1 to " + std::to_string(MaxNoise) +
                ") random bytes to the gateway, sync bytes among them, and prints them in hex; "
                "the same N gives the same bytes",
            1, 3,
            [this, c](const CtlCommands::Args& args)
            {
                uint32_t count = 0;
                if (!ParseCount(args[0], &count) || count == 0 || count > MaxNoise)
                {
                    return c->UsageError("esp3-noise", "'" + args[0] + "' is not a count (1 to " +
                                                           std::to_string(MaxNoise) + ")");
                }
                // Used only when no seed is given; ParseCount below overwrites it otherwise.
                uint32_t seed = std::random_device{}();
                // The size test comes first and keeps args[2] in range; "--seed" without a number
                // is refused by it.
                if (args.size() > 1 &&
                    (args.size() != 3 || args[1] != "--seed" || !ParseCount(args[2], &seed)))
                {
                    return c->UsageError("esp3-noise", "give the seed as --seed N");
                }
                return CtlResult{CtlOk, esp3::ToHex(Noise(count, seed)) + "\n"};
            });
    ctl.Add("esp3-sent", "[--clear]",
            "print every frame the gateway wrote, one hex line each; --clear then forgets them", 0,
            1,
            [this, c](const CtlCommands::Args& args)
            {
                if (args.size() == 1 && args[0] != "--clear")
                {
                    return c->UsageError("esp3-sent", "'" + args[0] + "' is not --clear");
                }
                std::string out;
                for (const auto& f : received_)
                    out += esp3::ToHex(f) + "\n";
                // Runs after the text is built, so the frames being forgotten are still printed.
                // An argument here can only be --clear.
                if (!args.empty()) ClearReceived();
                return CtlResult{CtlOk, out};
            });
    ctl.Add("esp3-deletes", "",
            "print the ID of every secure-device delete the gateway sent, one per line", 0, 0,
            [this](const CtlCommands::Args&)
            {
                std::string out;
                for (uint32_t id : deletes_)
                    out += SensorIdText(id) + "\n";
                return CtlResult{CtlOk, out};
            });
    ctl.Add("learn", "", "print the transceiver's learn mode: on or off", 0, 0,
            [this](const CtlCommands::Args&) {
                return CtlResult{CtlOk, LearnMode() ? "on\n" : "off\n"};
            });
    // Built once at registration and copied into the handler, which lists the profiles again in
    // its error.
    std::string profiles;
    for (const auto& p : ProfileNames())
        profiles += (profiles.empty() ? "" : ", ") + p;
    ctl.Add("sensor-add", "PROFILE ID [--secure] [--every SECONDS]",
            "add a virtual sensor (PROFILE: " + profiles +
                "); --secure: secure telegrams; --every: a telegram every SECONDS",
            2, 5,
            [this, c, profiles](const CtlCommands::Args& args)
            {
                const EepProfile* profile = FindProfile(args[0]);
                if (profile == nullptr)
                {
                    return c->UsageError("sensor-add",
                                         "'" + args[0] + "' is not a profile (" + profiles + ")");
                }
                uint32_t id;
                if (!ParseSensorId(args[1], &id))
                {
                    return c->UsageError("sensor-add",
                                         "'" + args[1] + "' is not a sensor ID (eight hex digits)");
                }
                bool secure = false;
                uint32_t everyMs = 0;
                for (size_t i = 2; i < args.size(); i++)
                {
                    // A second --secure fails this test and is refused by the check below.
                    if (args[i] == "--secure" && !secure)
                    {
                        secure = true;
                        continue;
                    }
                    char* end = nullptr;
                    const double s = i + 1 < args.size() ? strtod(args[i + 1].c_str(), &end) : 0;
                    // end stays null when no word follows --every. The range test is negated so
                    // that NaN, which fails every comparison, is refused as well.
                    if (args[i] != "--every" || everyMs != 0 || end == nullptr || *end != '\0' ||
                        !(s >= 0.001 && s <= 86400))
                    {
                        return c->UsageError("sensor-add", "'" + args[i] +
                                                               "' is not --secure or --every "
                                                               "SECONDS (0.001 to 86400)");
                    }
                    // The lower limit rounds to 1 ms, so a given period is never 0 and everyMs !=
                    // 0 reliably detects a repeated --every. The upper limit, 86400000 ms, fits 32
                    // bits.
                    everyMs = static_cast<uint32_t>(std::llround(s * 1000));
                    i++;
                }
                if (!AddSensor(*profile, id, secure, everyMs))
                {
                    return CtlFail("sensor " + SensorIdText(id) + " exists");
                }
                return CtlResult{};
            });
    ctl.Add("sensor-send", "ID NAME=VALUE...",
            "the sensor sends a data telegram now; unnamed values keep their last", 1, 63,
            [this, c](const CtlCommands::Args& args)
            {
                CtlResult error;
                VirtualSensor* s = SensorArg(*c, "sensor-send", args[0], &error);
                if (s == nullptr) return error;
                ValueError bad;
                // Set takes either all values or none, so a bad assignment leaves the sensor
                // unchanged and sends nothing. With the ID alone the current values go out again.
                if (!s->Set(std::vector<std::string>(args.begin() + 1, args.end()), &bad))
                {
                    return bad.usage ? c->UsageError("sensor-send", bad.message)
                                     : CtlFail(bad.message);
                }
                Send(s->DataTelegram());
                return CtlResult{};
            });
    ctl.Add("sensor-teach", "ID", "the sensor sends its teach-in telegram now", 1, 1,
            [this, c](const CtlCommands::Args& args)
            {
                CtlResult error;
                VirtualSensor* s = SensorArg(*c, "sensor-teach", args[0], &error);
                if (s == nullptr) return error;
                // Goes out whether learn mode is on or off.
                Send(s->TeachInTelegram());
                return CtlResult{};
            });
    ctl.Add("sensor-list", "", "print every sensor with its values, one per line", 0, 0,
            [this](const CtlCommands::Args&)
            {
                std::string out;
                for (const auto& h : sensors_)
                {
                    const VirtualSensor& s = *h->sensor;
                    // Optional parts vanish with their leading space, as in "01020304 A50401
                    // every=1.5 Humidity=40.00 Temperature=21.12".
                    out += SensorIdText(s.Id()) + " " + s.Profile().name +
                           (s.Secure() ? " secure" : "") +
                           (h->everyMs ? " every=" + Seconds(h->everyMs) : "") + " " +
                           s.ValuesText() + "\n";
                }
                return CtlResult{CtlOk, out};
            });
    ctl.Add("sensor-burst", "ID COUNT",
            "COUNT data telegrams at the 460800-baud line rate; prints the milliseconds taken", 2,
            2,
            [this, c](const CtlCommands::Args& args)
            {
                CtlResult error;
                VirtualSensor* s = SensorArg(*c, "sensor-burst", args[0], &error);
                if (s == nullptr) return error;
                uint32_t count;
                // The order matters: count has no value until ParseCount succeeds, and the later
                // tests are skipped when it fails.
                if (!ParseCount(args[1], &count) || count == 0 || count > MaxBurst)
                {
                    return c->UsageError("sensor-burst", "'" + args[1] + "' is not a count (1 to " +
                                                             std::to_string(MaxBurst) + ")");
                }
                // The answer comes only after the whole burst: MaxBurst telegrams of 24 bytes
                // would take about 52 seconds.
                const int64_t ms = Burst(*s, count);
                if (ms < 0)
                {
                    return CtlFail("the gateway stopped reading dev/ttyHS0; burst abandoned");
                }
                return CtlResult{CtlOk, std::to_string(ms) + "\n"};
            });
}

}  // namespace sim
