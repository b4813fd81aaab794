# Shared build settings for every target of the tree.

function(oxv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# The JSON header is the heaviest include of the tree: each target compiles it once, precompiled.
function(oxv_json_pch target)
  target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/common/pch.h")
endfunction()

# Thirty-two sources to a unit: every unit pays for its headers once, so fewer units cost less in all
# (sixteen to a unit was about 15% less than eight, thirty-two about 28% less than sixteen in the
# sanitized test tree), while the main tree still has some forty units to spread over cores.
function(oxv_unity target)
  if(OXV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 32)
  endif()
endfunction()

# Every library and program of the tree gets the same treatment.
function(oxv_target target)
  oxv_warnings(${target})
  oxv_json_pch(${target})
  oxv_unity(${target})
  oxv_sectioned(${target})
endfunction()

# A unity object holds many sources, so a program that needs one function of it would otherwise carry
# the whole object and every shared library it calls. With one section per function and datum, a
# program linked with oxv_link_only_used keeps (and loads) only what it can reach.
function(oxv_sectioned target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  endif()
endfunction()

# Code that exists to run the tests (test suites, the programs tests start, their support code) is
# compiled for line tables and assertions, not for speed: -Og takes about 60% of the compile time of
# -O2, and the product code those tests exercise keeps the tree's own level. The flag comes after the
# tree's, so it wins.
function(oxv_test_code target)
  target_compile_options(${target} PRIVATE -Og)
  # In the sanitized test build the product code carries both sanitizers; the tests' own code only the
  # address checks (the undefined-behaviour checks would double its compile time for little).
  if(OXV_SANITIZE AND NOT OXV_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  # The test programs are large; only what they can reach is kept.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE LINKER:--gc-sections)
  endif()
endfunction()

# lld links the tree: it is several times faster than GNU ld on the large test and benchmark programs,
# which matters on a two-core build machine. GNU ld also decides which shared libraries a program needs
# before it drops the unused sections, so the libraries only dropped code called stay loaded at every
# start; lld decides after. Without lld everything still links, only slower.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" OXV_HAVE_LLD)
if(OXV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
function(oxv_link_only_used target)
  target_link_options(${target} PRIVATE LINKER:--gc-sections LINKER:--as-needed)
endfunction()

# Lays the functions listed in `order_file` (one linker symbol a line) side by side at the front of the
# program's code, in place of wherever their sources put them. Every page of code a process touches
# first costs a page fault, and the code a start and a first run execute otherwise lies spread over
# most of the program's 13 MB; gathered, it fills a few hundred kilobytes. Names no longer in the
# program are passed over, so a stale list only gathers less. Needs lld (GNU ld has no such option).
function(oxv_link_order target order_file)
  if(OXV_HAVE_LLD AND EXISTS ${order_file})
    target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${order_file}
                        LINKER:--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
  endif()
endfunction()
