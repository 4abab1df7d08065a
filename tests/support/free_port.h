// A loopback port on which nothing listens, for "connection refused" cases.
#pragma once

namespace zelva::testing {

// Binds 127.0.0.1 on a port the system picks, closes it and returns the port:
// nothing listens there right afterwards.
int closed_loopback_port();

}  // namespace zelva::testing
