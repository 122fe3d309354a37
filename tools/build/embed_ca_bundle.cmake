# Build step: the CA bundle named by PELLCOVE_CA_BUNDLE becomes C++ data, the
# roots the program trusts whatever the machine's store holds later.
# Run as: cmake -DINPUT=<bundle> -DOUTPUT=<file.cpp> -P embed_ca_bundle.cmake
#
# It runs at every build and writes OUTPUT only when the bundle's path or
# contents (or this script) differ from what OUTPUT was made from, as its
# first line records: the bundle's time says nothing, since a bundle put in
# place by a copy that keeps times, or another older one named afresh, is
# older than a source generated before.
if(NOT EXISTS "${INPUT}" OR IS_DIRECTORY "${INPUT}")
  message(FATAL_ERROR "The CA bundle ${INPUT} does not exist")
endif()
file(SHA256 "${INPUT}" bundle_hash)
file(SHA256 "${CMAKE_CURRENT_LIST_FILE}" script_hash)
set(made_from "// Generated from ${INPUT} (sha256 ${bundle_hash}) by a script of sha256 ${script_hash}.")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" first_line LIMIT_COUNT 1)
  if(first_line STREQUAL made_from)
    return()
  endif()
endif()

file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "The CA bundle ${INPUT} is empty")
endif()
message(STATUS "Embedding the CA bundle ${INPUT}")
# An array of characters, not a string literal: a bundle is far longer than
# the longest literal a compiler must accept (-Woverlength-strings).
# One '\xNN' per byte, 16 bytes to a line.
string(REGEX REPLACE "(................................)" "\\1\n" lines "${bytes}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1', " lines "${lines}")
string(REGEX REPLACE " \n" "\n    " lines "${lines}")
string(STRIP "${lines}" lines)
# Declared here rather than through its header, so that this source builds
# with nothing of the program's settings.
file(WRITE "${OUTPUT}.part" "${made_from}
#include <string_view>

namespace pellcove {
namespace {
constexpr char kRoots[] = {
    ${lines}
};
}  // namespace

std::string_view built_in_ca_roots();
std::string_view built_in_ca_roots() { return {kRoots, sizeof kRoots}; }

}  // namespace pellcove
")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
