# The desktop shell (GTK 3, WebKitGTK, the tray and notifications), the
# build-time context generated from config/ and ui/, and the program itself.

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(SHELL_GUI REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify)

# The asset table decompresses the embedded pages.
target_link_libraries(pellcove_core PUBLIC PkgConfig::BROTLI)

# Build step: configuration and page files become C++ data.
add_executable(pellcove_generate_context tools/build/generate_context.cpp)
target_link_libraries(pellcove_generate_context PRIVATE
  nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::BROTLI)
target_compile_options(pellcove_generate_context PRIVATE ${PELLCOVE_WARNINGS})

# Generates `out` from the files of `folder` with generate_context's `mode`.
function(pellcove_generate out)
  cmake_parse_arguments(GEN "" "" "ARGS;DEPENDS" ${ARGN})
  add_custom_command(OUTPUT ${out}
    COMMAND pellcove_generate_context ${GEN_ARGS} ${out}
    DEPENDS pellcove_generate_context ${GEN_DEPENDS}
    COMMENT "Generating ${out}"
    VERBATIM)
endfunction()

# The updater's endpoint and signing key come with each build: tests and a
# release bring their own. An empty key builds a program that never updates.
set(PELLCOVE_UPDATE_ENDPOINT "https://downloads.pellcove.com/desktop/latest.json" CACHE STRING
    "The https address of the release manifest")
set(PELLCOVE_UPDATE_PUBKEY "" CACHE STRING
    "The update-signing minisign public-key file as base64 (152 characters); empty: no updater")
set(PELLCOVE_UPDATER_SETTINGS ${CMAKE_CURRENT_BINARY_DIR}/generated/updater.json)
# Rewritten only when a value changes, so the context is regenerated then.
file(CONFIGURE OUTPUT ${PELLCOVE_UPDATER_SETTINGS}
     CONTENT "{\"endpoint\": \"@PELLCOVE_UPDATE_ENDPOINT@\", \"pubkey\": \"@PELLCOVE_UPDATE_PUBKEY@\"}\n"
     @ONLY)

file(GLOB_RECURSE PELLCOVE_CONFIG_FILES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/config/* ${CMAKE_CURRENT_SOURCE_DIR}/ui/*)
set(PELLCOVE_CONTEXT_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/app_context_data.cpp)
pellcove_generate(${PELLCOVE_CONTEXT_CPP}
  ARGS app ${CMAKE_CURRENT_SOURCE_DIR}/config ${PROJECT_VERSION} ${PELLCOVE_BUNDLED_ICON}
       ${PELLCOVE_UPDATER_SETTINGS}
  DEPENDS ${PELLCOVE_CONFIG_FILES} ${PELLCOVE_BUNDLED_ICON} ${PELLCOVE_UPDATER_SETTINGS})
add_library(pellcove_context STATIC ${PELLCOVE_CONTEXT_CPP})
target_link_libraries(pellcove_context PUBLIC pellcove_core)

file(GLOB PELLCOVE_SHELL_SOURCES CONFIGURE_DEPENDS src/shell/*.cpp)
list(FILTER PELLCOVE_SHELL_SOURCES EXCLUDE REGEX ".*/src/shell/main\\.cpp$")
add_library(pellcove_shell STATIC ${PELLCOVE_SHELL_SOURCES})
target_link_libraries(pellcove_shell PUBLIC pellcove_core PkgConfig::SHELL_GUI)
target_compile_options(pellcove_shell PRIVATE ${PELLCOVE_WARNINGS})
if(PELLCOVE_WEBDRIVER)
  target_sources(pellcove_shell PRIVATE src/shell/webdriver/webdriver.cpp)
  target_compile_definitions(pellcove_shell PUBLIC PELLCOVE_WEBDRIVER)
endif()

add_executable(pellcove-desktop src/shell/main.cpp)
target_link_libraries(pellcove-desktop PRIVATE pellcove_shell pellcove_context)
target_compile_options(pellcove-desktop PRIVATE ${PELLCOVE_WARNINGS})

# The program runs the printer's set-up program found beside it: a build of
# the program is a build of both printer programs.
add_dependencies(pellcove-desktop pellcove-printer-setup pellcove-cups-backend)
