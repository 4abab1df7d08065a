// Standard reason phrases of HTTP status codes.
//
// Messages name a status as "404 Not Found". The phrase comes from this table,
// never from the peer: HTTP/2 carries no phrase, and a peer may send any text.
#pragma once

#include <string>
#include <string_view>

namespace zelva::platform {

// The registered reason phrase of `code`, or the empty text for a code the
// table does not know.
std::string_view reason_phrase(int code);

// "{code} {phrase}", e.g. "404 Not Found"; only the number when the table does
// not know the code.
std::string status_with_reason(int code);

}  // namespace zelva::platform
