# Script mode, run at every build: writes OUT, the kiosk's version (VERSION) and source
# revision (REVISION, or else the git checkout's commit in SOURCE with "+dirty" when files
# differ from it, or "unknown"). The file is rewritten only when its text changes, so a
# build without a new commit compiles nothing.
if(REVISION STREQUAL "")
  set(REVISION unknown)
  find_program(GIT git)
  if(GIT AND EXISTS "${SOURCE}/.git")
    execute_process(COMMAND "${GIT}" -C "${SOURCE}" rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
      set(REVISION "${commit}")
      execute_process(COMMAND "${GIT}" -C "${SOURCE}" diff --quiet HEAD -- RESULT_VARIABLE dirty ERROR_QUIET)
      if(dirty)
        string(APPEND REVISION "+dirty")
      endif()
    endif()
  endif()
endif()
string(REPLACE "\"" "" REVISION "${REVISION}")
file(CONFIGURE OUTPUT "${OUT}" CONTENT "// Written by cmake/build_info.cmake at build time.
#include \"quorvin_core/build_info.hpp\"

namespace quorvin_core::build {
const char* version() { return \"${VERSION}\"; }
const char* revision() { return \"${REVISION}\"; }
}  // namespace quorvin_core::build
")
