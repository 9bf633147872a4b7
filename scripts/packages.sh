# The Debian packages halvo needs, by role; sourced by deps.sh and root.sh.

# The libraries halvo is built against (and their headers): the same names on every
# architecture and in Debian 12 and 13.
BUILD_LIBRARIES=(
  libavformat-dev libavcodec-dev libavdevice-dev libavfilter-dev libavutil-dev libswscale-dev
  libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libexpected-dev
  libprotobuf-dev libcurl4-openssl-dev libssl-dev libnats-dev libcpp-httplib-dev
  libturbojpeg0-dev libpng-dev uuid-dev libsdl2-dev libsdl2-ttf-dev
  prometheus-cpp-dev libgtest-dev libgmock-dev libbenchmark-dev libsystemd-dev
)

# Everything else the build machine runs: compilers and build tools, the programs the
# tests drive, the package checks, the sanitizer and fuzzing runtimes, and what the fleet's
# upgrade test needs (the repository's tools, Debian roots booted with systemd-nspawn).
HOST_TOOLS=(
  build-essential cmake ninja-build pkg-config ccache git
  ffmpeg curl protobuf-compiler nats-server prometheus fonts-dejavu-core
  python3 python3-venv python3-pytest
  xvfb xdotool chromium chromium-driver python3-selenium python3-cryptography
  lintian file dpkg-dev fakeroot iproute2 openssl systemd valgrind scdoc
  reprepro gnupg mmdebstrap systemd-container
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  gir1.2-gst-rtsp-server-1.0 python3-gi gstreamer1.0-rtsp gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
)

# The builds for other systems (deps.sh --cross): the arm64 cross compiler and the user-mode
# emulator that runs its programs (mmdebstrap, above, makes the roots they are built against).
CROSS_TOOLS=(crossbuild-essential-arm64 qemu-user-static)

# A Debian 13 build root (scripts/root.sh build trixie), where the presets "trixie" and
# "trixie-arm64" build and test halvo with that release's compilers and libraries: besides
# BUILD_LIBRARIES, the build tools (the arm64 cross compiler and the user-mode emulator among
# them), the programs the tests drive, the package checks, and the libraries MediaPipe's
# detector loads on Debian 13 (DETECTOR_LIBRARIES_TRIXIE).
ROOT_TOOLS=(
  build-essential cmake ninja-build pkg-config ccache protobuf-compiler
  ffmpeg curl ca-certificates nats-server fonts-dejavu-core file iproute2 git
  python3 python3-venv python3-pytest
  lintian dpkg-dev fakeroot valgrind scdoc
  gir1.2-gst-rtsp-server-1.0 python3-gi gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  g++-aarch64-linux-gnu qemu-user
)

# What the halvo-detector package depends on besides its Python (scripts/detector-package.sh
# names them in Depends; scripts/root.sh puts them in an arm64 root to run it emulated). Not
# OpenCV nor matplotlib: MediaPipe 1.4 imports them only for its drawing helpers, which the
# detector never calls, and gets stand-ins where they are absent (pose_detector.py).
DETECTOR_PACKAGES=(python3-numpy python3-absl python3-flatbuffers python3-certifi libegl1 libgles2)
# What the legacy detector (Debian 12 arm64's package, for boards below ARMv8.2) needs
# besides: MediaPipe 0.10's Solutions API uses OpenCV for real, and imports matplotlib.
DETECTOR_LEGACY_PACKAGES=(python3-opencv python3-matplotlib)

# What `import mediapipe` needs on a Debian 13 machine beside Python 3.13: EGL and GLES for
# its own library, GL, XCB and GLib for its OpenCV.
DETECTOR_LIBRARIES_TRIXIE=(libegl1 libgles2 libgl1 libxcb1 libglib2.0-0t64)
