// Whole-file reading for the resource directory, with the system's description of a
// failure, and the UTF-8 check that text files need. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sievra/large_block.h"

namespace sievra {

// The system's description of an error number: its message and " (os error N)".
std::string describe_os_error(int error_number);

// Every byte of the file, or nullopt with `error` set to the system's description. Only
// regular files are read: anything else (a FIFO, a device) fails without being opened
// for reading, so it can never block the caller. `opened`, when given, tells whether the
// failure came after the file was opened (a failed read).
std::optional<std::string> read_file(const std::string& path, std::string& error,
                                     bool* opened = nullptr);
// The same into a large string: for files of megabytes (filter lists), whose fresh
// memory then comes in huge pages where the system allows them (large_block.h).
std::optional<LargeString> read_large_file(const std::string& path, std::string& error,
                                           bool* opened = nullptr);

// The offset of the first byte that does not begin a well-formed UTF-8 sequence (or
// that begins a truncated one); nullopt for valid UTF-8.
std::optional<size_t> first_invalid_utf8(std::string_view text);

// `dir` joined with `name` by "/", unless `dir` already ends in one (or is empty).
std::string join_path(std::string_view dir, std::string_view name);

// Whether a name that a file of the directory gives stays inside the folder it is joined
// to: not absolute, no ".." segment, and no NUL byte (which would end the name early for
// the system).
bool is_name_inside(std::string_view name);

}  // namespace sievra
