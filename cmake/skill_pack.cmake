# The builtin skill pack: the fixed ids whose SKILL.md texts under skills-pack/skills/<id>/ are compiled
# into the program (the copies it seeds from when no resource folder holds the pack), and the copy of
# skills-pack/ that sits among the program's resources.

set(OXV_SKILL_PACK_DIR ${PROJECT_SOURCE_DIR}/skills-pack)
set(OXV_SKILL_PACK_IDS
    docx-word xlsx-excel pdf-tools quillmark-suite
    abaqus acrobat-pro after-effects ansys autocad-com evs illustrator-scripting indesign-scripting
    midas-api midas-gen photoshop-scripting pptx-powerpoint premiere-pro revit-api rhino-scripting
    sap2000-oapi solidworks-api)

# Adds the generated source of the built-in copies to `target`. A missing text stops the configuration:
# the program must never ship without one of its pack skills.
function(oxv_embed_skill_pack target)
  set(files)
  set(missing)
  foreach(id ${OXV_SKILL_PACK_IDS})
    set(file ${OXV_SKILL_PACK_DIR}/skills/${id}/SKILL.md)
    if(NOT EXISTS ${file})
      list(APPEND missing ${file})
    endif()
    list(APPEND files ${file})
  endforeach()
  if(missing)
    list(JOIN missing "\n  " missing_text)
    message(FATAL_ERROR "The builtin skill pack is incomplete; these SKILL.md files are missing:\n  ${missing_text}")
  endif()

  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/agent/skill_pack_texts.cpp)
  string(REPLACE ";" "," ids_arg "${OXV_SKILL_PACK_IDS}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DPACK_DIR=${OXV_SKILL_PACK_DIR}/skills "-DIDS=${ids_arg}" -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_skill_pack.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_skill_pack.cmake
    COMMENT "Embedding the builtin skill pack"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  # The generated file is large and stands alone; batching it with other sources only slows them down.
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# Copies skills-pack/ to "resources/skills-pack" beside the program (where the shell looks for its
# resources) whenever a file of the pack changes, replacing what an earlier build left there so that
# removed files do not linger.
function(oxv_copy_skill_pack_resources target)
  get_target_property(program_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT program_dir)
    set(program_dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(dest ${program_dir}/resources/skills-pack)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/skill_pack_resources.stamp)
  file(GLOB_RECURSE pack_files CONFIGURE_DEPENDS ${OXV_SKILL_PACK_DIR}/*)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E remove_directory ${dest}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${OXV_SKILL_PACK_DIR} ${dest}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${pack_files}
    COMMENT "Copying the builtin skill pack among the program's resources"
    VERBATIM)
  add_custom_target(${target}_skill_pack_resources DEPENDS ${stamp})
  add_dependencies(${target} ${target}_skill_pack_resources)
endfunction()
