/*
 * Holds the two fixed HTML pages the callback server sends at the end of a sign-in. They share the
 * same inline style and differ only in title, heading and text. Neither has scripts or outside
 * resources, so what the browser shows never depends on the request.
 */
#include "identity/callback_pages.h"

namespace zelva::identity {

// Sent only when the flow has called finish(true) before the held request's limit runs out.
const std::string_view kSignedInPage =
    R"html(<!doctype html><html><head><meta charset="utf-8"><title>ZELVA — signed in</title><style>body{height:100vh;margin:0;background:#06080b;color:#e6e9ee;font-family:system-ui,sans-serif;display:flex;align-items:center;justify-content:center}div{text-align:center;max-width:420px;padding:32px;background:rgba(255,255,255,.04);border:1px solid rgba(255,255,255,.1);border-radius:14px}h1{font-size:22px;font-weight:700;margin:0 0 12px;background:linear-gradient(120deg,#a5d4ff,#4ade80);-webkit-background-clip:text;background-clip:text;color:transparent}p{color:#9ca8b8;line-height:1.5;margin:8px 0}</style></head><body><div><h1>You're signed in to ZELVA</h1><p>Return to the app — this tab can be closed.</p></div></body></html>)html";

// Sent when the verdict is false, when no verdict comes within the hold limit, or when the server
// is destroyed without finish(true). The views point at string literals, so they stay valid for
// the whole run.
const std::string_view kSignInFailedPage =
    R"html(<!doctype html><html><head><meta charset="utf-8"><title>ZELVA — sign-in failed</title><style>body{height:100vh;margin:0;background:#06080b;color:#e6e9ee;font-family:system-ui,sans-serif;display:flex;align-items:center;justify-content:center}div{text-align:center;max-width:420px;padding:32px;background:rgba(255,255,255,.04);border:1px solid rgba(255,255,255,.1);border-radius:14px}h1{font-size:22px;font-weight:700;margin:0 0 12px;background:linear-gradient(120deg,#a5d4ff,#4ade80);-webkit-background-clip:text;background-clip:text;color:transparent}p{color:#9ca8b8;line-height:1.5;margin:8px 0}</style></head><body><div><h1>Sign-in did not complete</h1><p>Return to the app to see why — this tab can be closed.</p></div></body></html>)html";

}  // namespace zelva::identity
