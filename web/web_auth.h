// Who may use the web console: sessions as random tokens in a cookie, each with its own token
// against cross-site forgery, and the password check. Thread-safe: the HTTP server's threads
// call it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "le_result.h"

// The cookie that carries the session token.
inline constexpr const char* web_SessionCookie = "quenmira_session";

struct web_Session
{
    std::string token;  // the cookie's value: 64 hex digits from the kernel's random source
    std::string csrf;   // sent back in the X-CSRF-Token header of every state-changing request
    bool authenticated = false;
};

// Sets the password (empty: none, every session counts as authenticated) and forgets every
// session. Not for use while requests are served.
void web_auth_Init(std::string password);
bool web_auth_PasswordRequired();

// A new session, not yet authenticated unless no password is set.
web_Session web_auth_NewSession();
// The session of a token; false when there is none (unknown, expired or logged out). Using a
// session keeps it alive.
bool web_auth_Find(std::string_view token, web_Session* sessionPtr);
// Checks the password in constant time. On success the session's token is replaced by a new
// one (a token planted before the login is worth nothing after it) and the new session is
// returned. LE_NOT_PERMITTED for a wrong password, LE_BUSY while logins are held back after
// repeated failures, LE_NOT_FOUND for an unknown session.
le_result_t web_auth_Login(std::string_view token, std::string_view password,
                           web_Session* sessionPtr);
void web_auth_Logout(std::string_view token);
// The same check of the password alone, under the same hold (a scraper's HTTP Basic
// credentials): LE_OK, LE_NOT_PERMITTED, LE_BUSY.
le_result_t web_auth_CheckPassword(std::string_view password);
// The password of an "Authorization: Basic ..." header (the user name is not looked at); false
// for any other header or one that does not decode.
bool web_auth_BasicPassword(std::string_view header, std::string* passwordPtr);

// Compares in time that depends on the length of expected only.
bool web_auth_Equal(std::string_view expected, std::string_view given);

// The value of a cookie in a Cookie header; empty when it is not there.
std::string web_auth_CookieValue(std::string_view header, std::string_view name);
// The Set-Cookie value for a session token: HttpOnly, SameSite=Strict, the whole site.
std::string web_auth_SetCookie(const std::string& token);

// For tests: how long a session lives unused, and how logins are held back.
inline constexpr int64_t web_auth_IdleMs = 12 * 3600 * 1000;
inline constexpr int web_auth_FailuresBeforeHold = 5;
inline constexpr int64_t web_auth_HoldMs = 30000;
inline constexpr size_t web_auth_MaxSessions = 256;
