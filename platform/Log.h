#pragma once

#include <string_view>

namespace platform::log {

// The one logging facility: lines go to standard error with their level and
// a tag. Nothing that carries a secret is ever handed to it.
enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Off = 4 };

// The lowest level written; Info by default, or OMBRIK_LOG_LEVEL
// (debug, info, warning, error, off) when set.
void setLevel(Level level);
Level level();
bool enabled(Level level);

void write(Level level, std::string_view tag, std::string_view message);

inline void debug(std::string_view tag, std::string_view message) { write(Level::Debug, tag, message); }
inline void info(std::string_view tag, std::string_view message) { write(Level::Info, tag, message); }
inline void warning(std::string_view tag, std::string_view message) { write(Level::Warning, tag, message); }
inline void error(std::string_view tag, std::string_view message) { write(Level::Error, tag, message); }

// Lets a test capture what is written; nullptr restores standard error.
using Sink = void (*)(Level, std::string_view tag, std::string_view message);
void setSink(Sink sink);

}  // namespace platform::log
