# Resources held as data: nv_add_resources(TARGET DESCRIPTION.json) turns
# the description (icons and bitmaps as PNG files, string tables, templates
# and other data; see cmake/nvrc.cc) into a generated source compiled into
# TARGET, which registers them with TARGET's module handle when it is
# loaded. TARGET must link the platform library (or be it).
find_package(nlohmann_json 3 REQUIRED)

add_executable(nvrc ${CMAKE_CURRENT_LIST_DIR}/nvrc.cc)
target_link_libraries(nvrc PRIVATE nlohmann_json::nlohmann_json)
nv_warnings(nvrc)

function(nv_add_resources target description)
  get_filename_component(description ${description} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND nvrc ${description} ${out} ${out}.d
    DEPENDS nvrc ${description}
    DEPFILE ${out}.d
    COMMENT "Resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
