# Plumbing that the shell scripts share; sourced, never run. The lists of
# interpreters and checks are tools/matrix.py's: `matrix ARG...` asks it.

orlask_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The interpreter that runs tools/matrix.py: the host's python3, or inside
# the unstable root (which has no python3) its newest python3.X.
matrix_python() {
    command -v python3 && return
    compgen -c python3. | grep -E '^python3\.[0-9]+$' | sort -t. -k2 -n | tail -n 1 | grep . \
        || { echo "!! no python3 to read tools/matrix.py with" >&2; return 1; }
}

matrix() {
    local python
    python=$(matrix_python) || return 1
    "$python" "$orlask_root/tools/matrix.py" "$@"
}

# Installs the Debian packages given, with apt-get (through sudo when not
# root), one apt-get at a time: the checks that install packages may run at
# once.
apt_install() {
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    echo "-- installing $* (apt-get)" >&2
    $sudo flock /tmp/orlask-apt.lock apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo flock /tmp/orlask-apt.lock apt-get install -y -qq "$@" >/dev/null
}

# CMake's generator arguments for the build tree $1, into the array named $2.
cmake_generator_of() {
    local -n into=$2
    mapfile -t into < <(matrix cmake-generator "$1")
}
