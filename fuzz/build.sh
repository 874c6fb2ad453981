#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer, straight
# from the sources (the CMake build stays free of fuzzing flags).
#
#   bash fuzz/build.sh [output directory, default build-fuzz]
#
# Needs a clang whose libFuzzer runtime is installed. libstdc++ 12 offers <expected> only when
# the compiler announces __cpp_concepts >= 202002L; clang 16 to 18 implement what it needs
# (conditionally trivial special members) but still announce 201907L, so for them the macro is
# raised here. clang 14 and 15 cannot compile <expected> from libstdc++ 12 at all.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
out="${1:-$root/build-fuzz}"
mkdir -p "$out"

cxx="${FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
  for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$candidate" >/dev/null 2>&1; then cxx="$candidate"; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "fuzz/build.sh: no clang++ found (install clang-16 and libclang-rt-16-dev)" >&2
  exit 1
fi

macros="$(echo | "$cxx" -std=c++2b -dM -E -x c++ -)"
major="$(printf '%s\n' "$macros" | awk '$2 == "__clang_major__" {print $3}')"
concepts="$(printf '%s\n' "$macros" | awk '$2 == "__cpp_concepts" {print $3}' | tr -d L)"
concept_flags=()
if [ "${concepts:-0}" -lt 202002 ]; then
  if [ "${major:-0}" -lt 16 ]; then
    echo "fuzz/build.sh: $cxx (clang $major) cannot compile std::expected from libstdc++; install clang-16 and libclang-rt-16-dev" >&2
    exit 1
  fi
  concept_flags=(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
fi

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Wall -Wextra -Werror -Wno-missing-field-initializers
       "${concept_flags[@]}" -I"$root/player")

sources=(
  "$here/manifest_fuzz.cpp"
  "$root/player/content/manifest.cpp"
  "$root/player/content/layout_document.cpp"
  "$root/player/display/display_settings.cpp"
  "$root/player/base/json_record.cpp"
  "$root/player/base/raw_json.cpp"
  "$root/player/base/utf8.cpp"
  "$root/player/base/ids.cpp"
  "$root/player/base/error.cpp"
)

# shellcheck disable=SC2046
"$cxx" "${flags[@]}" "${sources[@]}" -o "$out/manifest_fuzz" \
  $(pkg-config --libs absl_time absl_time_zone) -lpthread
echo "fuzz/build.sh: built $out/manifest_fuzz with $cxx"

# The release entry checks live in the staging unit, so the target links what staging uses
# (file store, progress record, HTTP client, libzip), though it only calls the pure checks.
release_sources=(
  "$here/release_entry_fuzz.cpp"
  "$root/player/update/stage.cpp"
  "$root/player/update/progress.cpp"
  "$root/player/update/release_check.cpp"
  "$root/player/content/http_client.cpp"
  "$root/player/content/url.cpp"
  "$root/player/content/config.cpp"
  "$root/player/base/file_store.cpp"
  "$root/player/base/json_record.cpp"
  "$root/player/base/utf8.cpp"
  "$root/player/base/error.cpp"
  "$root/player/base/seams.cpp"
  "$root/player/base/clock.cpp"
  "$root/player/base/context.cpp"
  "$root/player/base/system.cpp"
  "$root/player/base/process.cpp"
  "$root/player/base/tasks.cpp"
)

# shellcheck disable=SC2046
"$cxx" "${flags[@]}" $(pkg-config --cflags libzip libcurl) "${release_sources[@]}" -o "$out/release_entry_fuzz" \
  $(pkg-config --libs libzip libcurl) -lcrypto -lpthread
echo "fuzz/build.sh: built $out/release_entry_fuzz with $cxx"

setup_code_sources=(
  "$here/setup_code_fuzz.cpp"
  "$root/player/setup/setup_code.cpp"
  "$root/player/base/text.cpp"
  "$root/player/content/backend.cpp"
  "$root/player/base/json_record.cpp"
  "$root/player/base/utf8.cpp"
  "$root/player/base/error.cpp"
)
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" "${setup_code_sources[@]}" -o "$out/setup_code_fuzz" $(pkg-config --libs libcurl)
echo "fuzz/build.sh: built $out/setup_code_fuzz with $cxx"

# The base units that the process runner and the clock bring with them, shared by the targets
# whose units run programs, though the targets only call their pure readers.
base_runtime=(
  "$root/player/base/clock.cpp"
  "$root/player/base/context.cpp"
  "$root/player/base/digest.cpp"
  "$root/player/base/error.cpp"
  "$root/player/base/json_record.cpp"
  "$root/player/base/utf8.cpp"
  "$root/player/base/process.cpp"
  "$root/player/base/seams.cpp"
  "$root/player/base/tasks.cpp"
  "$root/player/base/text.cpp"
)

cec_sources=(
  "$here/cec_output_fuzz.cpp"
  "$root/player/tv/cec.cpp"
  "${base_runtime[@]}"
)
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" "${cec_sources[@]}" -o "$out/cec_output_fuzz" $(pkg-config --libs re2) -lcrypto -lpthread
echo "fuzz/build.sh: built $out/cec_output_fuzz with $cxx"

# The xrandr readers live beside the code that runs xrandr, so the target links the process
# runner too, though it only calls the pure readers.
xrandr_sources=(
  "$here/xrandr_fuzz.cpp"
  "$root/player/display/displays.cpp"
  "$root/player/display/display_linux.cpp"
  "$root/player/display/modes.cpp"
  "$root/player/display/cvt.cpp"
  "$root/player/display/display_settings.cpp"
  "${base_runtime[@]}"
)
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" "${xrandr_sources[@]}" -o "$out/xrandr_fuzz" $(pkg-config --libs re2) -lcrypto -lpthread
echo "fuzz/build.sh: built $out/xrandr_fuzz with $cxx"

mpv_ipc_sources=(
  "$here/mpv_ipc_fuzz.cpp"
  "$root/player/playback/mpv_ipc.cpp"
  "$root/player/base/digest.cpp"
  "$root/player/base/file_store.cpp"
  "$root/player/base/error.cpp"
  "$root/player/base/json_record.cpp"
  "$root/player/base/utf8.cpp"
)
"$cxx" "${flags[@]}" "${mpv_ipc_sources[@]}" -o "$out/mpv_ipc_fuzz" -lcrypto -lpthread
echo "fuzz/build.sh: built $out/mpv_ipc_fuzz with $cxx"

# The check-in answer goes on into the command lifecycle, which links the backend client.
checkin_sources=(
  "$here/checkin_fuzz.cpp"
  "$root/player/core/check_result.cpp"
  "$root/player/commands/command.cpp"
  "$root/player/commands/lifecycle.cpp"
  "$root/player/content/backend_client.cpp"
  "$root/player/content/http_client.cpp"
  "$root/player/content/config.cpp"
  "$root/player/base/clock.cpp"
  "$root/player/base/context.cpp"
  "$root/player/base/error.cpp"
  "$root/player/base/ids.cpp"
  "$root/player/base/json_record.cpp"
  "$root/player/base/log.cpp"
  "$root/player/base/seams.cpp"
  "$root/player/base/tasks.cpp"
  "$root/player/base/utf8.cpp"
)
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" $(pkg-config --cflags libcurl) "${checkin_sources[@]}" -o "$out/checkin_fuzz" \
  $(pkg-config --libs libcurl) -lpthread
echo "fuzz/build.sh: built $out/checkin_fuzz with $cxx"

display_settings_sources=(
  "$here/display_settings_fuzz.cpp"
  "$root/player/display/display_settings.cpp"
  "$root/player/display/display_trial.cpp"
  "$root/player/display/display_trials.cpp"
  "$root/player/display/displays.cpp"
  "$root/player/display/display_linux.cpp"
  "$root/player/display/modes.cpp"
  "$root/player/display/cvt.cpp"
  "$root/player/base/clock.cpp"
  "$root/player/base/context.cpp"
  "$root/player/base/digest.cpp"
  "$root/player/base/error.cpp"
  "$root/player/base/file_store.cpp"
  "$root/player/base/json_record.cpp"
  "$root/player/base/utf8.cpp"
  "$root/player/base/process.cpp"
  "$root/player/base/seams.cpp"
  "$root/player/base/tasks.cpp"
  "$root/player/base/text.cpp"
)
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" "${display_settings_sources[@]}" -o "$out/display_settings_fuzz" $(pkg-config --libs re2) -lcrypto -lpthread
echo "fuzz/build.sh: built $out/display_settings_fuzz with $cxx"

http_request_sources=(
  "$here/http_request_fuzz.cpp"
  "$root/player/base/http_server.cpp"
  "$root/player/base/clock.cpp"
  "$root/player/base/context.cpp"
  "$root/player/base/error.cpp"
  "$root/player/base/seams.cpp"
)
"$cxx" "${flags[@]}" "${http_request_sources[@]}" -o "$out/http_request_fuzz" -lpthread
echo "fuzz/build.sh: built $out/http_request_fuzz with $cxx"

layout_health_sources=(
  "$here/layout_health_fuzz.cpp"
  "$root/player/layout/health.cpp"
  "$root/player/base/error.cpp"
  "$root/player/base/json_record.cpp"
  "$root/player/base/utf8.cpp"
)
"$cxx" "${flags[@]}" "${layout_health_sources[@]}" -o "$out/layout_health_fuzz"
echo "fuzz/build.sh: built $out/layout_health_fuzz with $cxx"

backend_response_sources=(
  "$here/backend_response_fuzz.cpp"
  "$root/player/content/backend_client.cpp"
  "$root/player/content/http_client.cpp"
  "$root/player/base/clock.cpp"
  "$root/player/base/context.cpp"
  "$root/player/base/error.cpp"
  "$root/player/base/seams.cpp"
  "$root/player/base/json_record.cpp"
  "$root/player/base/utf8.cpp"
)
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" $(pkg-config --cflags libcurl) "${backend_response_sources[@]}" -o "$out/backend_response_fuzz" \
  $(pkg-config --libs libcurl) -lpthread
echo "fuzz/build.sh: built $out/backend_response_fuzz with $cxx"
