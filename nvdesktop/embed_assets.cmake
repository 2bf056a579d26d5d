# cmake -DOUTPUT=assets.cc -DPAGE_DIR=page -P embed_assets.cmake
# Writes the page's files into a C++ source as byte arrays (assets.h says
# what the program makes of them).
set(files "/|index.html|text/html" "/desktop.js|desktop.js|text/javascript"
          "/desktop.css|desktop.css|text/css")
set(out "// Made by embed_assets.cmake from nvdesktop/page: do not edit.\n#include \"assets.h\"\n\nnamespace nvdesktop {\nnamespace {\n")
set(table "")
set(n 0)
foreach(entry ${files})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 name)
  list(GET parts 2 type)
  file(READ "${PAGE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND out "const char kAsset${n}[] = {${bytes} 0};\n")
  string(APPEND table "      {\"${url}\", \"${type}; charset=utf-8\", kAsset${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND out "}  // namespace\n\nconst std::vector<Asset>& Assets() {\n  static const std::vector<Asset> assets = {\n${table}  };\n  return assets;\n}\n\n}  // namespace nvdesktop\n")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
