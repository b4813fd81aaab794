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
endfunction()
