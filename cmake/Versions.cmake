# Read the pinned versions from the one file the installer reads too.
file(STRINGS "${CMAKE_SOURCE_DIR}/scripts/versions.env" _virels_versions REGEX "^[A-Z_]+=")
foreach(_line IN LISTS _virels_versions)
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ "${_line}")
  set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
