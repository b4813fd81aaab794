# Shared build settings for every target of the tree.

function(oxv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# The JSON header is the heaviest include of the tree: each target compiles it once, precompiled.
function(oxv_json_pch target)
  target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/common/pch.h")
endfunction()

function(oxv_unity target)
  if(OXV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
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

# GNU ld decides which shared libraries a program needs before it drops the unused sections, so the
# libraries only dropped code called stay loaded at every start; lld decides after. Without lld the
# program still links, only with the longer start.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" OXV_HAVE_LLD)
function(oxv_link_only_used target)
  if(OXV_HAVE_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
  target_link_options(${target} PRIVATE LINKER:--gc-sections LINKER:--as-needed)
endfunction()
