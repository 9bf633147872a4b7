#pragma once

// toml++'s declarations only (the parser itself is needed where files are read). The header
// is one of toml++'s own: named .h up to 3.2 (Debian 12), .hpp from 3.3 (Debian 13).
#if __has_include(<toml++/impl/forward_declarations.hpp>)
#include <toml++/impl/forward_declarations.hpp>
#else
#include <toml++/impl/forward_declarations.h>
#endif
