# Sourced by the scripts in tools/: parallel jobs (RUDP_JOBS, default the cores, at most
# 6, so a shared machine stays usable) and the CMake generator (Ninja when installed).
cores=$(nproc)
jobs=${RUDP_JOBS:-$((cores < 6 ? cores : 6))}
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
