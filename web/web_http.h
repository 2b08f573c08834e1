// The web console's HTTP server: the page's files and the API under /api/, with sessions and
// the checks against cross-site requests. It runs on threads of its own; everything that
// touches the Data Hub goes to the event loop through web_handover.
#pragma once

#include <string>

struct web_Options
{
    std::string listen = "127.0.0.1";
    int port = 8080;       // 0: any free port
    std::string password;  // empty: no login (loopback only); never logged
    std::string assets;    // page/ with the page's files, node_modules/ with the chart library
};

// Binds and starts serving on a thread of its own. False (logged) when the address cannot be
// bound or the page's files are missing; *portPtr is the port bound.
bool web_http_Start(const web_Options& options, int* portPtr);
// Ends every stream and wait, stops the server and joins its threads.
void web_http_Stop();

// True when a Host header names the loopback address the server listens on (with its port):
// a page of another site that got a name of its own to point at 127.0.0.1 sends another one.
bool web_http_LoopbackHost(const std::string& host, int port);
