# Warnings for the project's own targets; never applied to third-party code.
# Errors too unless VX_WERROR is off, for a compiler newer than the project's
# whose new warnings should not stop a build.
function(vx_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VX_WERROR}>:-Werror>)
endfunction()

# One sanitizer set for every target of the build, so the agent library, the
# plug-in and the tests agree on their runtime.
macro(vx_apply_sanitizers)
  if(VX_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  elseif(VX_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  elseif(NOT VX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VX_SANITIZE must be empty, 'address' or 'thread'")
  endif()
  # clang links its sanitizer runtime into executables only, which leaves the
  # plug-in (linked with --no-undefined) unresolved: a build with the tests
  # uses the shared runtime, as g++ does, and lets every program find it.
  # libFuzzer programs need the static one, so only a build without the tests
  # (scripts/fuzz) makes them. clang's shared ThreadSanitizer runtime crashes
  # at start-up here, so thread builds stay with g++.
  set(VX_SHARED_SANITIZER_RUNTIME OFF)
  if(VX_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND VX_BUILD_TESTS)
    message(FATAL_ERROR "VX_SANITIZE=thread needs g++; clang builds support 'address'")
  endif()
  if(VX_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND VX_BUILD_TESTS)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
      OUTPUT_VARIABLE vx_sanitizer_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan -Wl,-rpath,${vx_sanitizer_runtime_dir})
    set(VX_SHARED_SANITIZER_RUNTIME ON)
  endif()
endmacro()

# One layer of the plug-in as a static library: the sources of its folder,
# linked to the layers below it only. Each layer compiles against a view of
# the source tree that holds its own folder and those of the layers it links,
# so a file that includes a header of a higher layer does not compile.
#   vx_add_layer(NAME name [FOLDER folder] SOURCES ... [LAYERS lower...] [LINK other...])
function(vx_add_layer)
  cmake_parse_arguments(L "" "NAME;FOLDER" "SOURCES;LAYERS;LINK" ${ARGN})
  if(NOT L_FOLDER)
    set(L_FOLDER ${L_NAME})
  endif()
  set(target vornix-sink-http-${L_NAME})
  add_library(${target} STATIC ${L_SOURCES})
  add_library(vornix::sink-http-${L_NAME} ALIAS ${target})
  set(view ${PROJECT_BINARY_DIR}/layers/${L_NAME})
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${L_FOLDER} ${view}/${L_FOLDER} SYMBOLIC)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${view}>)
  foreach(lower ${L_LAYERS})
    target_link_libraries(${target} PUBLIC vornix::sink-http-${lower})
  endforeach()
  target_link_libraries(${target} PUBLIC ${L_LINK})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  vx_enable_warnings(${target})
endfunction()
