# Debian packages the project needs, and a function that installs the missing ones.
# Sourced by scripts/run and scripts/test.

KESTRANE_BUILD_PACKAGES="g++ cmake ninja-build pkg-config qt6-base-dev fonts-liberation2 nlohmann-json3-dev"
KESTRANE_TEST_PACKAGES="libgtest-dev libgmock-dev libbenchmark-dev python3-pil imagemagick
  clang libclang-rt-14-dev fonts-dejavu-core util-linux mount e2fsprogs xvfb libxcb1-dev libxcb-xtest0-dev acl
  xfwm4 dbus-daemon python3-debian man-db desktop-file-utils
  dosfstools exfatprogs exfat-fuse"
# What scripts/screenshot needs besides the build: an X server, a window manager for the frame,
# and the tools that find the window and take its picture.
KESTRANE_SCREENSHOT_PACKAGES="xvfb xauth openbox x11-utils imagemagick"
# scripts/build-windows: the cross compiler (POSIX threads, which std::thread needs), GoogleTest's
# sources for the cross-built tests, Wine to run them, unzip and python3 for the ZIP's
# check, and Python for the icon of the executables; for the run of kestrane.exe on an X server,
# the server, a window manager, the tool that sends XTEST clicks and keys, and those that make the
# sample pictures and take the window's.
KESTRANE_WINDOWS_PACKAGES="cmake ninja-build g++-mingw-w64-x86-64-posix googletest wine64 unzip
  python3 xvfb openbox xdotool x11-utils imagemagick"
# scripts/package: CPack's Debian generator finds the libraries with dpkg-shlibdeps and file;
# lintian checks the packages.
KESTRANE_PACKAGE_PACKAGES="dpkg-dev file lintian"
# scripts/bench: the kernel benchmarks, the peer it is compared with, GNU time for peak memory,
# and for --loop-ext4 mkfs.ext4 and mount.
KESTRANE_BENCH_PACKAGES="libbenchmark-dev python3-pil util-linux time e2fsprogs"

kestrane_install_missing() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        # A Debian installed with a root password has no sudo: say what to install as root.
        if ! command -v sudo >/dev/null; then
            echo "Missing: ${missing[*]}" >&2
            echo "Install them as root (there is no sudo here), for instance with" >&2
            echo "    su -c 'apt-get update && apt-get install ${missing[*]}'" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update || return 1
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}
