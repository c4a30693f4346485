# The layers, each its own object library, each compiled seeing only its own
# folder and those of the layers below it:
#
#   kernel/ <- enum/ <- protocol/ <- server/, client/ (siblings) <- tools/
#
# The include path, not a convention, keeps them apart. The project root is
# on no layer's path: each layer gets a tree of its own under
# <build>/layers/<layer> holding one link, <layer> -> the source folder, and
# sees the trees of the layers it links (target_link_libraries carries them
# up). A header of a layer that is not below is thus not found; so that the
# error says why, one more include folder per layer holds, for every header
# of the layers it may not use, a stand-in that stops the compile with an
# #error naming the rule. The host programs see the headers that install
# (<build>/layers/public) and their own folder, with stand-ins for the
# internal headers.
#
# Sources and headers are globbed per folder (CONFIGURE_DEPENDS): a new file
# joins its layer at the next build.

set(QORXN_LAYER_ROOT ${PROJECT_BINARY_DIR}/layers)
set(QORXN_LAYERS kernel enum protocol server client)

# The headers of `layer` that install with the library: all but those whose
# first line begins "// Internal to ". Into `out_public`, and the others into
# `out_internal` when given.
function(qorxn_layer_headers layer out_public)
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${layer}/*.h)
  set(public "")
  set(internal "")
  foreach(header ${headers})
    file(STRINGS ${header} first_line LIMIT_COUNT 1)
    if(first_line MATCHES "^// Internal to ")
      list(APPEND internal ${header})
    else()
      list(APPEND public ${header})
    endif()
  endforeach()
  set(${out_public} ${public} PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} ${internal} PARENT_SCOPE)
  endif()
endfunction()

# Writes `content` to `path` unless it holds that already (a rewrite would
# touch it and rebuild what includes it).
function(qorxn_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

# Stand-ins under `dir` for `headers` (absolute paths in the source tree): each
# stops the compile with `why` and the header's name.
function(qorxn_write_barred dir why)
  file(REMOVE_RECURSE ${dir})
  foreach(header ${ARGN})
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${header})
    file(WRITE ${dir}/${name} "#error \"${why}: ${name}\"\n")
  endforeach()
endfunction()

# qorxn_add_layer(NAME [BELOW layer...]): the object library qorxn_<NAME> of
# NAME/*.cpp, on top of the layers named (and, through them, theirs).
function(qorxn_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "BELOW")
  # What it may see: itself and, transitively, what is below.
  set(allowed ${name})
  foreach(below ${arg_BELOW})
    get_property(below_allowed GLOBAL PROPERTY QORXN_LAYER_${below}_ALLOWED)
    list(APPEND allowed ${below_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY QORXN_LAYER_${name}_ALLOWED ${allowed})

  set(tree ${QORXN_LAYER_ROOT}/${name})
  file(MAKE_DIRECTORY ${tree})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${name} ${tree}/${name} SYMBOLIC)

  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${name}/*.cpp)
  add_library(qorxn_${name} OBJECT ${sources})
  target_include_directories(qorxn_${name} PUBLIC $<BUILD_INTERFACE:${tree}>)
  foreach(below ${arg_BELOW})
    target_link_libraries(qorxn_${name} PUBLIC qorxn_${below})
  endforeach()

  # The stand-ins for the headers of the layers it may not use.
  set(barred "")
  foreach(layer ${QORXN_LAYERS})
    if(NOT layer IN_LIST allowed)
      file(GLOB layer_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${layer}/*.h)
      list(APPEND barred ${layer_headers})
    endif()
  endforeach()
  list(TRANSFORM allowed APPEND "/" OUTPUT_VARIABLE folders)
  list(POP_BACK folders last)
  list(JOIN folders ", " allowed_text)
  if(allowed_text)
    set(allowed_text "${allowed_text} and ${last}")
  else()
    set(allowed_text "${last}")
  endif()
  qorxn_write_barred(${tree}-barred "${name}/ may include only ${allowed_text} (docs/library.md, Layers)" ${barred})
  set_property(GLOBAL PROPERTY QORXN_LAYER_${name}_BARRED ${tree}-barred)
  # It holds no header an allowed folder has, so its place on the path does
  # not matter; it is private, so the layers above do not inherit it.
  target_include_directories(qorxn_${name} PRIVATE ${tree}-barred)

  # Every header of the layer in one unit, compiled as the layer's sources
  # are: an include of a layer it may not use fails even in a header that
  # none of its own sources includes.
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${name}/*.h)
  set(unit "// Every header of ${name}/, compiled with that layer's include path.\n")
  foreach(header ${headers})
    get_filename_component(file ${header} NAME)
    string(APPEND unit "#include \"${name}/${file}\"\n")
  endforeach()
  qorxn_write_if_changed(${QORXN_LAYER_ROOT}/${name}-headers.cpp "${unit}")
  add_library(qorxn_${name}_headers OBJECT ${QORXN_LAYER_ROOT}/${name}-headers.cpp)
  qorxn_compile_in_layer(qorxn_${name}_headers ${name})
endfunction()

# Compiles `target` (an object library or program of its own) with the include
# path of `layer`'s sources, stand-ins included.
function(qorxn_compile_in_layer target layer)
  get_property(barred GLOBAL PROPERTY QORXN_LAYER_${layer}_BARRED)
  target_link_libraries(${target} PRIVATE qorxn_${layer})
  target_include_directories(${target} PRIVATE ${barred})
endfunction()

# The headers as they install (include/qorxn: one folder per layer, its public
# headers only), for the host programs and for whatever builds against the
# libraries in this tree as it would against an installed copy.
function(qorxn_add_public_tree)
  set(tree ${QORXN_LAYER_ROOT}/public)
  file(REMOVE_RECURSE ${tree})
  set(internal_headers "")
  foreach(layer ${QORXN_LAYERS})
    qorxn_layer_headers(${layer} public internal)
    file(MAKE_DIRECTORY ${tree}/${layer})
    foreach(header ${public})
      get_filename_component(file ${header} NAME)
      file(CREATE_LINK ${header} ${tree}/${layer}/${file} SYMBOLIC)
    endforeach()
    list(APPEND internal_headers ${internal})
  endforeach()
  qorxn_write_barred(${QORXN_LAYER_ROOT}/public-barred
    "tools/ may include only installed headers (docs/library.md, Layers); this one is internal to its layer"
    ${internal_headers})
  set(tools ${QORXN_LAYER_ROOT}/tools)
  file(MAKE_DIRECTORY ${tools})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/tools ${tools}/tools SYMBOLIC)
endfunction()

# A target of the host programs' layer: its own folder, the installed headers
# (through the libraries it links), the stand-ins for the internal ones.
function(qorxn_tools_layer target)
  target_include_directories(${target} PRIVATE ${QORXN_LAYER_ROOT}/tools)
  target_include_directories(${target} PRIVATE ${QORXN_LAYER_ROOT}/public-barred)
endfunction()
