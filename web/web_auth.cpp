/*
 * Keeps the console's sessions and its password check in memory, with one mutex over the session
 * table, the password and the state of the login hold. A session begins in web_auth_NewSession,
 * travels as the cookie text of web_auth_SetCookie, and is found again with web_auth_CookieValue
 * and web_auth_Find. web_auth_Login trades it for a new, authenticated one. HTTP Basic credentials
 * need no session: web_auth_BasicPassword extracts the password and web_auth_CheckPassword tests
 * it, under the same failure count as a login.
 */
#include "web_auth.h"

#include <sys/random.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "le_clock.h"
#include "le_log.h"

namespace
{
// The token is the map's key and so is not repeated here.
struct Entry
{
    std::string csrf;
    bool authenticated = false;
    uint64_t lastUsedMs = 0;
};

// Not recursive: Prune, Add and CheckLocked expect it held and must not call the public functions,
// which lock it themselves.
std::mutex Lock;
std::string Password;
// std::less<> lets find take a string_view without building a string.
std::map<std::string, Entry, std::less<>> Sessions;
int Failures = 0;
uint64_t HeldUntilMs = 0;

std::string RandomToken()
{
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes)
    {
        // May deliver fewer bytes than asked for or be interrupted by a signal, hence the loop.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Without the kernel's random source no session can be trusted at all.
        if (n <= 0) LE_FATAL("No random bytes for a session token");
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes)
    {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// With the lock held: sessions unused too long go; past the limit the least recently used go.
void Prune(uint64_t now)
{
    for (auto it = Sessions.begin(); it != Sessions.end();)
    {
        if (now - it->second.lastUsedMs > static_cast<uint64_t>(web_auth_IdleMs))
            it = Sessions.erase(it);
        else
            ++it;
    }
    // Stops one below the limit to leave room for the entry that Add inserts next: with 256
    // sessions one goes, and the new one makes 256 again.
    while (Sessions.size() >= web_auth_MaxSessions)
    {
        auto oldest = Sessions.begin();
        for (auto it = Sessions.begin(); it != Sessions.end(); ++it)
        {
            if (it->second.lastUsedMs < oldest->second.lastUsedMs) oldest = it;
        }
        Sessions.erase(oldest);
    }
}

web_Session Add(bool authenticated)
{
    uint64_t now = le_clock_NowMs();
    Prune(now);
    web_Session s{RandomToken(), RandomToken(), authenticated};
    Sessions[s.token] = Entry{s.csrf, authenticated, now};
    return s;
}
}  // namespace

void web_auth_Init(std::string password)
{
    std::lock_guard<std::mutex> g(Lock);
    Password = std::move(password);
    Sessions.clear();
    Failures = 0;
    HeldUntilMs = 0;
}

bool web_auth_PasswordRequired()
{
    std::lock_guard<std::mutex> g(Lock);
    return !Password.empty();
}

web_Session web_auth_NewSession()
{
    std::lock_guard<std::mutex> g(Lock);
    return Add(Password.empty());
}

bool web_auth_Find(std::string_view token, web_Session* sessionPtr)
{
    std::lock_guard<std::mutex> g(Lock);
    auto it = Sessions.find(token);
    if (it == Sessions.end()) return false;
    uint64_t now = le_clock_NowMs();
    // The idle limit is tested here as well, because Prune runs only when a session is added.
    if (now - it->second.lastUsedMs > static_cast<uint64_t>(web_auth_IdleMs))
    {
        Sessions.erase(it);
        return false;
    }
    it->second.lastUsedMs = now;
    *sessionPtr = web_Session{it->first, it->second.csrf, it->second.authenticated};
    return true;
}

namespace
{
// Lock held. Wrong passwords count towards the hold whoever gives them.
le_result_t CheckLocked(std::string_view password)
{
    uint64_t now = le_clock_NowMs();
    // Comes before the comparison, so during a hold even the right password gets LE_BUSY, and the
    // attempt is not counted.
    if (now < HeldUntilMs) return LE_BUSY;
    if (Password.empty() || !web_auth_Equal(Password, password))
    {
        // The fifth failure in a row still returns LE_NOT_PERMITTED but starts the hold: at 100000
        // ms it lasts until 130000. The count restarts at 0, so five more failures are needed for
        // the next one.
        if (++Failures >= web_auth_FailuresBeforeHold)
        {
            Failures = 0;
            HeldUntilMs = now + web_auth_HoldMs;
        }
        return LE_NOT_PERMITTED;
    }
    Failures = 0;
    return LE_OK;
}
}  // namespace

le_result_t web_auth_CheckPassword(std::string_view password)
{
    std::lock_guard<std::mutex> g(Lock);
    return CheckLocked(password);
}

le_result_t web_auth_Login(std::string_view token, std::string_view password,
                           web_Session* sessionPtr)
{
    std::lock_guard<std::mutex> g(Lock);
    auto it = Sessions.find(token);
    // An unknown token returns before the password is checked and so does not count as a failure.
    if (it == Sessions.end()) return LE_NOT_FOUND;
    const le_result_t checked = CheckLocked(password);
    if (checked != LE_OK) return checked;
    // Erased before Add, whose Prune may remove this very entry and leave the iterator dangling.
    Sessions.erase(it);
    *sessionPtr = Add(true);
    return LE_OK;
}

void web_auth_Logout(std::string_view token)
{
    std::lock_guard<std::mutex> g(Lock);
    auto it = Sessions.find(token);
    if (it != Sessions.end()) Sessions.erase(it);
}

bool web_auth_Equal(std::string_view expected, std::string_view given)
{
    // Every byte of expected is looked at whatever the given text is.
    unsigned char diff = expected.size() == given.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); i++)
    {
        // Past the end of given a zero stands in; the length test above has already made the
        // result false.
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(expected[i]) ^ g;
    }
    return diff == 0;
}

std::string web_auth_CookieValue(std::string_view header, std::string_view name)
{
    size_t pos = 0;
    while (pos < header.size())
    {
        size_t end = header.find(';', pos);
        if (end == std::string_view::npos) end = header.size();
        std::string_view part = header.substr(pos, end - pos);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        // Splits at the first equals sign, so a value may contain others. In "a=1; b=2" the second
        // part is " b=2" until its leading space is removed.
        size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name)
            return std::string(part.substr(eq + 1));
        pos = end + 1;
    }
    return "";
}

std::string web_auth_SetCookie(const std::string& token)
{
    return std::string(web_SessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
}

bool web_auth_BasicPassword(std::string_view header, std::string* passwordPtr)
{
    constexpr std::string_view scheme = "Basic ";
    if (header.substr(0, scheme.size()) != scheme) return false;
    std::string_view coded = header.substr(scheme.size());
    std::string plain;
    uint32_t bits = 0;
    int have = 0;
    size_t padding = 0;
    for (char c : coded)
    {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=')
        {
            padding++;
            continue;
        }
        else
            return false;
        if (padding > 0) return false;  // nothing after the padding
        // Each character adds six bits, and a byte is taken off the top once eight are there. For
        // "dTpw", d (29) and T (19) make 1875 with 12 bits; shifted right by 4 that is 117, the
        // letter u. The whole decodes to "u:p".
        bits = (bits << 6) | static_cast<uint32_t>(v);
        have += 6;
        if (have >= 8)
        {
            have -= 8;
            plain += static_cast<char>((bits >> have) & 0xff);
        }
    }
    if (padding > 2 || (coded.size() % 4) != 0) return false;
    // Only the first colon separates, so a password may contain colons: "u:a:b" gives "a:b".
    size_t colon = plain.find(':');
    if (colon == std::string::npos) return false;
    *passwordPtr = plain.substr(colon + 1);
    return true;
}
