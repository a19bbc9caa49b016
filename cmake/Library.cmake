# The library. Its sources, every .cpp under src/, are compiled once into pulsegram_objects; the
# public library (static or shared, as BUILD_SHARED_LIBS says) is made of those objects, and so is
# pulsegram_internal, a static archive for the tests, benchmarks and fuzz targets: they use
# internal classes, which a shared library keeps hidden.
file(GLOB_RECURSE PULSEGRAM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)

# What the compiled code links to. nlohmann/json is header-only and appears in no public header,
# so a consumer of the library, even of a static one, never needs it.
set(PULSEGRAM_LINK_DEPENDENCIES Threads::Threads CURL::libcurl SQLite::SQLite3 ICU::i18n ICU::uc OpenSSL::Crypto
    ZLIB::ZLIB PkgConfig::UUID)
# <pulsegram/Export.h> is generated here (generate_export_header below).
set(PULSEGRAM_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)

add_library(pulsegram_objects OBJECT ${PULSEGRAM_SOURCES})
set_target_properties(pulsegram_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_features(pulsegram_objects PUBLIC cxx_std_20)
target_include_directories(pulsegram_objects
  PUBLIC ${PROJECT_SOURCE_DIR}/include ${PULSEGRAM_GENERATED_INCLUDE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(pulsegram_objects
  PRIVATE PULSEGRAM_VERSION_STRING="${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
if(BUILD_SHARED_LIBS)
  target_compile_definitions(pulsegram_objects PRIVATE pulsegram_EXPORTS)
endif()
target_link_libraries(pulsegram_objects PUBLIC nlohmann_json::nlohmann_json ${PULSEGRAM_LINK_DEPENDENCIES})
pulsegram_warnings(pulsegram_objects)

add_library(pulsegram $<TARGET_OBJECTS:pulsegram_objects>)
add_library(pulsegram::pulsegram ALIAS pulsegram)
target_compile_features(pulsegram PUBLIC cxx_std_20)
target_include_directories(pulsegram PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PULSEGRAM_GENERATED_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(pulsegram PRIVATE ${PULSEGRAM_LINK_DEPENDENCIES})
set_target_properties(pulsegram PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
if(BUILD_SHARED_LIBS)
  set(PULSEGRAM_VERSION_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/pulsegram.map)
  target_link_options(pulsegram PRIVATE LINKER:--version-script=${PULSEGRAM_VERSION_SCRIPT})
  set_property(TARGET pulsegram APPEND PROPERTY LINK_DEPENDS ${PULSEGRAM_VERSION_SCRIPT})
endif()

# PULSEGRAM_EXPORT marks the public API's declarations: the only symbols a shared library exports.
# The header is generated for the kind of library built; for a static one, the macro is empty.
generate_export_header(pulsegram BASE_NAME PULSEGRAM
  EXPORT_FILE_NAME ${PULSEGRAM_GENERATED_INCLUDE_DIR}/pulsegram/Export.h)

if(PULSEGRAM_BUILD_TESTS OR PULSEGRAM_BUILD_BENCH OR PULSEGRAM_FUZZ)
  add_library(pulsegram_internal STATIC)
  target_link_libraries(pulsegram_internal PUBLIC pulsegram_objects)
endif()

# The C interface as a host in another language loads it: a shared library exporting the C
# functions under their version node. The Python binding's tests, the ABI check and the
# benchmarks use it. A shared public library is that library; with a static one (whose objects
# hide everything, PULSEGRAM_EXPORT being empty), the same objects are linked into a shared
# library of the same name in c-shared/, the C interface's file compiled once more with
# PULSEGRAM_EXPORT as a shared build defines it, so that only the C functions are exported.
if((PULSEGRAM_BUILD_TESTS OR PULSEGRAM_BUILD_BENCH) AND NOT PULSEGRAM_FUZZ)
  if(BUILD_SHARED_LIBS)
    set(PULSEGRAM_C_SHARED_TARGET pulsegram)
  else()
    set(PULSEGRAM_C_SHARED_TARGET pulsegram_c_shared)
    set(c_interface_source ${PROJECT_SOURCE_DIR}/src/interface/CInterface.cpp)
    add_library(pulsegram_c_shared SHARED
      $<FILTER:$<TARGET_OBJECTS:pulsegram_objects>,EXCLUDE,/CInterface\.cpp\.o$> ${c_interface_source})
    set_target_properties(pulsegram_c_shared PROPERTIES OUTPUT_NAME pulsegram
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/c-shared VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR} CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_compile_features(pulsegram_c_shared PRIVATE cxx_std_20)
    target_include_directories(pulsegram_c_shared
      PRIVATE ${PROJECT_SOURCE_DIR}/include ${PULSEGRAM_GENERATED_INCLUDE_DIR} ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(pulsegram_c_shared PRIVATE pulsegram_EXPORTS
      "PULSEGRAM_EXPORT=__attribute__((visibility(\"default\")))")
    target_link_libraries(pulsegram_c_shared PRIVATE nlohmann_json::nlohmann_json ${PULSEGRAM_LINK_DEPENDENCIES})
    target_link_options(pulsegram_c_shared PRIVATE LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/pulsegram.map)
    set_property(TARGET pulsegram_c_shared APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/pulsegram.map)
    pulsegram_warnings(pulsegram_c_shared)
  endif()
endif()
