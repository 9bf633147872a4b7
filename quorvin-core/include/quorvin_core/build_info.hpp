// What this executable is: the kiosk's package version and the source revision it was built
// from (from CMake: HALVO_PACKAGE_VERSION, and the git commit at build time).
#pragma once

namespace quorvin_core::build {

const char* version();   // "0.1.0", a release's "0.2.0"
const char* revision();  // the commit, 12 hex digits ("+dirty" for changed files), or "unknown"

}  // namespace quorvin_core::build
