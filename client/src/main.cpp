// navo: the update-and-sync agent. Everything but the entry point lives in the agent's units.
#include "nvo_cmd.h"

int main(int argc, char** argv) { return NavoMain(argc, argv); }
