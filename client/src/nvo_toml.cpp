// The compiled part of the TOML reader (toml++), built once here for the whole agent; every
// other file includes its header with TOML_HEADER_ONLY=0 and only declares.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
