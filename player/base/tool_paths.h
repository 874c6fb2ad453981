// Fixed paths of the outside programs the player runs. Tests replace the programs at these
// paths (bind mounts in a private mount namespace), never the paths themselves.
#pragma once

namespace velkor::tools {

inline constexpr const char* mpv = "/usr/bin/mpv";
inline constexpr const char* xrandr = "/usr/bin/xrandr";
inline constexpr const char* xset = "/usr/bin/xset";
inline constexpr const char* ffmpeg = "/usr/bin/ffmpeg";
inline constexpr const char* python3 = "/usr/bin/python3";
inline constexpr const char* cecClient = "/usr/bin/cec-client";
inline constexpr const char* sudo = "/usr/bin/sudo";
inline constexpr const char* systemctl = "/usr/bin/systemctl";
inline constexpr const char* xterm = "/usr/bin/xterm";
inline constexpr const char* su = "/bin/su";

}  // namespace velkor::tools
