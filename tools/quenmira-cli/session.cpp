/*
 * Gives the commands one way to connect, to report a lost service and to wait for events. A
 * listening command connects, registers a handler that prints through a Listener, and then calls
 * Listen, which turns the event loop. The Listener is the state they share: handlers raise its
 * printed count, the closed handler sets its flag, and the loop ends on either. Messages about
 * failures go to standard error, so standard output carries only results.
 */
#include "session.h"

#include <cstdio>

#include "cli.h"
#include "le_event.h"
#include "le_root.h"

namespace cli
{
int Connect(ServiceClient& client, const std::string& instanceName)
{
    if (client.TryConnect() == LE_OK) return ExitOk;
    fprintf(stderr, "quenmira-cli: cannot reach %s at %s (is quenmira running?)\n",
            instanceName.c_str(), le_root_Path("/run/quenmira/" + instanceName + ".sock").c_str());
    return ExitNoService;
}

int WentAway(const std::string& instanceName)
{
    fprintf(stderr, "quenmira-cli: %s went away\n", instanceName.c_str());
    return ExitNoService;
}

int Listen(ServiceClient& client, Listener& listener, bool registered, double timeoutSec,
           const std::string& instanceName, const char* why)
{
    // Set before the loop first turns, so that a close noticed there is recorded in the flag.
    client.SetClosedHandler([&listener] { listener.closed = true; });
    if (!registered)
    {
        // A session the service closed is noticed on the loop.
        le_event_ServiceLoop(0);
        if (!listener.closed && client.Connected())
        {
            fprintf(stderr, "quenmira-cli: %s refused the handler (%s)\n", instanceName.c_str(),
                    why);
            return ExitRefused;
        }
        // No reference and no connection either: reported as a service that went away, not as a
        // refusal. With the flag set the wait below ends at once.
        listener.closed = true;
    }
    auto done = [](void* c)
    {
        auto* l = static_cast<Listener*>(c);
        return l->closed || !l->Wants();
    };
    bool finished = true;
    if (timeoutSec <= 0)
    {
        while (!done(&listener))
            le_event_ServiceLoop(-1);
    }
    else
    {
        // Whole milliseconds, the rest cut off: 1.5 seconds become 1500.
        finished = le_event_RunUntil(done, &listener, static_cast<int>(timeoutSec * 1000));
    }
    // A close outranks the count: if the service closes in the turn that printed the last wanted
    // line, the exit code is still ExitNoService.
    if (listener.closed) return WentAway(instanceName);
    return finished ? ExitOk : ExitRefused;
}
void Listener::Print(const std::string& prefix, const uint8_t* bytes, size_t count)
{
    // Past the count the rest of a batch is left unprinted.
    if (!Wants()) return;
    static const char digits[] = "0123456789abcdef";
    std::string line = prefix;
    line.reserve(prefix.size() + 2 * count);
    for (size_t i = 0; i < count; i++)
    {
        // High half first: 0x3f gives "3f".
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 0x0f];
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
    printed++;
}
}  // namespace cli
