# Build step: the CA bundle named by PELLCOVE_CA_BUNDLE becomes C++ data, the
# roots the program trusts whatever the machine's store holds later.
# Run as: cmake -DINPUT=<bundle> -DOUTPUT=<file.cpp> -P embed_ca_bundle.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "The CA bundle ${INPUT} is empty")
endif()
# An array of characters, not a string literal: a bundle is far longer than
# the longest literal a compiler must accept (-Woverlength-strings).
# One '\xNN' per byte, 16 bytes to a line.
string(REGEX REPLACE "(................................)" "\\1\n" lines "${bytes}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1', " lines "${lines}")
string(REGEX REPLACE " \n" "\n    " lines "${lines}")
string(STRIP "${lines}" lines)
file(WRITE "${OUTPUT}.part" "// Generated from ${INPUT} at build time.
#include <string_view>

#include \"platform/linux/curl_transport.hpp\"

namespace pellcove {
namespace {
constexpr char kRoots[] = {
    ${lines}
};
}  // namespace

std::string_view built_in_ca_roots() { return {kRoots, sizeof kRoots}; }

}  // namespace pellcove
")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
