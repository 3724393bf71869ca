// How a process of the machine carries its session and desktop: variables of
// its environment, set by the host for the programs it starts (services in
// session 0, the programs of a logon in the account's session) and kept by
// the layer for every child, even one given an environment of its own.
#pragma once

// The session number: 0 for services and what they start, N >= 1 for the
// programs of an interactive logon.
#define KV_SESSION_ENV "KV_SESSION_ID"
// Which logon of the session (a run of the host for session 0): a later
// logon with the same session number is another one.
#define KV_LOGON_ENV "KV_LOGON_ID"
// "Station\Desktop", as STARTUPINFO.lpDesktop names it.
#define KV_DESKTOP_ENV "KV_DESKTOP"
// The wShowWindow the parent asked for (STARTF_USESHOWWINDOW); absent otherwise.
#define KV_SHOW_WINDOW_ENV "KV_SHOW_WINDOW"
// The account's profile folder (users/<account> in the machine folder).
#define KV_PROFILE_ENV "USERPROFILE"

// The interactive station of every session and its desktop.
#define KV_INTERACTIVE_DESKTOP "WinSta0\\Default"
// The non-interactive station of LocalSystem's services in session 0.
#define KV_SERVICE_DESKTOP "Service-0x0-3e7$\\Default"
