// The TOML reader's own code, compiled into the config fuzz target: the agent otherwise
// takes it from the system's shared library, which the sanitizers do not instrument.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
