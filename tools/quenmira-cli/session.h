// What the subcommands of every service share: the connection, and the loop of a command that
// prints the events of a handler.
#pragma once

#include <string>

#include "service_client.h"

namespace cli
{
// Connects; ExitOk, or ExitNoService told on standard error.
int Connect(ServiceClient& client, const std::string& instanceName);
// Tells that the service went away; ExitNoService.
int WentAway(const std::string& instanceName);

// The lines a listening command prints, one per event, up to a count.
struct Listener
{
    long wanted = 0;  // 0: no end
    long printed = 0;
    bool closed = false;
    bool Wants() const { return wanted == 0 || printed < wanted; }
    // Prints prefix and the bytes as lowercase hex on a line of their own, when still wanted.
    void Print(const std::string& prefix, const uint8_t* bytes, size_t count);
};

// Runs a listening command whose handler registration just returned (registered: the service
// gave a reference; a refusal is told with why, ExitRefused). Turns the loop until the wanted
// lines are printed (ExitOk), timeoutSec passed (ExitRefused; 0 waits for ever) or the service
// went away (ExitNoService).
int Listen(ServiceClient& client, Listener& listener, bool registered, double timeoutSec,
           const std::string& instanceName, const char* why);
}  // namespace cli
