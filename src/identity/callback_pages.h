// The two fixed pages the browser sees at the end of a sign-in. Neither
// echoes anything of the request.
#pragma once

#include <string_view>

namespace zelva::identity {

// Shown once the sign-in has been checked and completed.
extern const std::string_view kSignedInPage;

// Shown when the sign-in failed for any reason; the app shows the cause.
extern const std::string_view kSignInFailedPage;

}  // namespace zelva::identity
