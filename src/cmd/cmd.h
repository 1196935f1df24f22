#pragma once
// The program's command line.

namespace sv::cmd {

// Program start, the parse and the chosen command's action; returns the exit status.
int Execute(int argc, char** argv);

}  // namespace sv::cmd
