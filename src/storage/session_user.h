// The signed-in user. The identity layer makes it; it lives here, below the
// layers that share it, so that the application state can hold it.
#pragma once

#include <string>

namespace zelva::storage {

// Fields in declared order; the JSON form keeps that order.
struct SessionUser {
  std::string user_id;    // "g_" + the Google subject
  std::string google_id;  // the Google subject
  std::string email;      // lower-case
  std::string name;
  bool is_dev = false;  // on the developer allow-list
};

}  // namespace zelva::storage
