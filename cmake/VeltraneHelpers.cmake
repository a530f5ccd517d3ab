# vt_static_library(name dir...): a static library of every .cpp below the
# given directories, or an interface library while a component has no
# sources yet.
function(vt_static_library name)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    if(VELTRANE_UNITY_BUILD)
      vt_unity_batches(${name} "${sources}")
    endif()
    set(${name}_SCOPE PUBLIC PARENT_SCOPE)
  else()
    add_library(${name} INTERFACE)
    set(${name}_SCOPE INTERFACE PARENT_SCOPE)
  endif()
endfunction()

# vt_unity_batches(target sources): the target's sources compiled in batches
# (VELTRANE_UNITY_BUILD), each batch files of one folder, a folder's files
# shared evenly among as few batches of at most VELTRANE_UNITY_BATCH_SIZE
# files as hold them. A batch never mixes folders, so that a file added to
# one folder changes no other folder's batches.
function(vt_unity_batches target sources)
  foreach(source IN LISTS sources)
    get_filename_component(folder ${source} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
      set(seen_${key} 0)
    endif()
    math(EXPR count_${key} "${count_${key}} + 1")
  endforeach()
  foreach(source IN LISTS sources)
    get_filename_component(folder ${source} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    math(EXPR batches "(${count_${key}} + ${VELTRANE_UNITY_BATCH_SIZE} - 1) / ${VELTRANE_UNITY_BATCH_SIZE}")
    math(EXPR batch "${seen_${key}} * ${batches} / ${count_${key}}")
    math(EXPR seen_${key} "${seen_${key}} + 1")
    file(RELATIVE_PATH group ${CMAKE_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${group}_${batch}" group)
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# vt_gtest(name dir libs...): one GoogleTest binary of every .cpp in dir.
function(vt_gtest name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  if(VELTRANE_MERGE_TEST_SOURCES)
    # The test files of each folder compiled as one translation unit: each
    # file on its own compiles again the GoogleTest and standard library
    # templates every test file uses, about half of a test file's time under
    # the sanitizers. Each test keeps its file; a folder's files share one
    # unit's namespaces, so their file-local helpers need names of their own.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    foreach(source IN LISTS sources)
      get_filename_component(folder ${source} DIRECTORY)
      file(RELATIVE_PATH group ${dir} ${folder})
      set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES UNITY_GROUP "${name}/${group}")
    endforeach()
  endif()
  if(VELTRANE_SANITIZE)
    # The test programs' own code unoptimised: under the sanitizers the
    # optimiser's work on their many instantiated test bodies is most of the
    # build's time (a node-kind test compiles in half the time at -O0), while
    # the code under test keeps the build's level.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  add_dependencies(cpp_tests ${name})
  if("vt_sql" IN_LIST ARGN OR "quorvel_core" IN_LIST ARGN)
    vt_precompile_syntax_tree(${name})
  endif()
endfunction()

# vt_precompile_syntax_tree(target): the SQL syntax tree's headers,
# precompiled for every file of the target (VELTRANE_PRECOMPILE_HEADERS).
function(vt_precompile_syntax_tree target)
  if(VELTRANE_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE <vsql/ast.h> <vsql/tree.h> <vsql/visitor.h> <vsql/printer.h>
                              <vsql/parser.h>)
  endif()
endfunction()
