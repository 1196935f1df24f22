#pragma once
// The bodies of the service's processes, as the process table runs them: each reads the configuration record and
// the root context, and returns when its process has ended.

namespace sv::cmd {

// The email controller (the spool emptied) and the HTTP API server on Server.*; runs the server until it returns,
// for whatever reason, then ends the root context. A panic is reported before it goes on.
void prepareAndRunAPIServer();

}  // namespace sv::cmd
