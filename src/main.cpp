#include "base/panic.h"
#include "cmd/cmd.h"

// Ends through base::Exit: the log is flushed and threads still running are never torn down by static destructors.
int main(int argc, char** argv) { sv::base::Exit(sv::cmd::Execute(argc, argv)); }
