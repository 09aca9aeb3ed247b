// The product's version, set in one place: `project(tallyport VERSION x.y.z)` in the top
// CMakeLists.txt. Programs print it (`tallyport-check -version`), and builds that describe
// themselves (metrics, packages) read it from here rather than repeating it.
//
// Pure; safe from any thread.
#pragma once

#include <string_view>

namespace tp::version {

// "x.y.z", as the top CMakeLists.txt names it.
std::string_view Version();

}  // namespace tp::version
