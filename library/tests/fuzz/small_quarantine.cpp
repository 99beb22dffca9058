// AddressSanitizer's defaults for the fuzz targets that build an engine per input: a
// quarantine of 16 MiB instead of 256. An input frees well under a megabyte, so freed
// memory still stays poisoned over many whole inputs; but the memory a run cycles
// through then stays in the caches, where with the default every allocation lands on
// cold, often fresh, pages and an input takes four times as long. ASAN_OPTIONS still
// overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
