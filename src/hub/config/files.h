// The bytes of the hub's own files, read with bounds before anything
// parses them (config/files.cpp).
#pragma once

#include <string>
#include <string_view>

#include "hub/hub.h"

namespace ombrix::hub {

// Bounds a hostile hub.toml could otherwise push past: toml++ recurses once
// per level of nesting (a 50,000-level dotted key ends its stack), and a
// real file is a few kilobytes.
inline constexpr size_t HUB_CONF_MAX_BYTES = 64 * 1024;
inline constexpr int HUB_CONF_MAX_NESTING = 16;

// state_file's directory, [backup] dir and config/ judged as the
// directories they are (device and inode, parents walked), never as
// strings: state_file not in config/ nor in the backup, the backup neither
// config/ itself, nor above it, nor below it, nor a symbolic link; code 2
// with a French message when they meet.
hub_result check_hub_paths(const std::string &conf, const hub_config &cfg);

// The whole of a regular file, at most HUB_CONF_MAX_BYTES; code 2 with a
// French message when it cannot be.
hub_result read_conf_text(const std::string &path, std::string &text);
// The line of the first place where tables, dotted keys, arrays and inline
// tables nest deeper than limit; 0 when none. A lexer of TOML's outline
// only: strings and comments skipped, everything else left to the parser.
int conf_too_deep_line(std::string_view text, int limit);

} // namespace ombrix::hub
