#include "cmd/cmd.h"

int main(int argc, char** argv) { return sv::cmd::Execute(argc, argv); }
