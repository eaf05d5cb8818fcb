# Includes point one way between the folders of the tree; an include that runs against these
# directions stops the configuration, naming the file and the line:
#   base      -> base
#   games     -> games
#   overlay/game      -> base, games
#   overlay/race      -> overlay/game (and below)
#   overlay/pilot     -> overlay/race (and below)
#   overlay/server    -> overlay/race, overlay/pilot (and below)
#   overlay/rc_bridge -> overlay/race, overlay/game (and below)
#   livery_sync/engine -> base, games
#   livery_sync/app    -> livery_sync/engine (and below)
# A folder may always include its own headers. "Below" is what the allowed folders may include.
set(KV_INCLUDE_RULES
  "base:base"
  "games:games"
  "overlay/game:base,games"
  "overlay/race:base,games,overlay/game"
  "overlay/pilot:base,games,overlay/game,overlay/race"
  "overlay/server:base,games,overlay/game,overlay/race,overlay/pilot"
  "overlay/rc_bridge:base,games,overlay/game,overlay/race"
  "livery_sync/engine:base,games"
  "livery_sync/app:base,games,livery_sync/engine"
)

function(kv_check_includes)
  set(problems "")
  foreach(rule ${KV_INCLUDE_RULES})
    string(REPLACE ":" ";" parts "${rule}")
    list(GET parts 0 folder)
    list(GET parts 1 allowed)
    string(REPLACE "," ";" allowed "${allowed}")
    list(APPEND allowed ${folder})
    file(GLOB_RECURSE files ${PROJECT_SOURCE_DIR}/${folder}/*.h ${PROJECT_SOURCE_DIR}/${folder}/*.cc)
    foreach(f ${files})
      file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      file(STRINGS ${f} all_lines)
      foreach(line ${lines})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
        string(REGEX MATCH "^[^/]+(/[^/]+)?" top "${inc}")
        # The folder of the included file: the first part, or the first two under overlay/ and
        # livery_sync/.
        string(REGEX MATCH "^[^/]+" first "${inc}")
        if(first MATCHES "^(overlay|livery_sync)$")
          set(target_folder "${top}")
        else()
          set(target_folder "${first}")
        endif()
        if(NOT first MATCHES "^(base|games|overlay|livery_sync)$")
          continue()
        endif()
        if(NOT target_folder IN_LIST allowed)
          list(FIND all_lines "${line}" index)
          math(EXPR number "${index} + 1")
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
          string(JOIN ", " may ${allowed})
          list(APPEND problems "${rel}:${number}: includes ${inc} (${folder} may include ${may})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    string(REPLACE ";" "\n  " problems "${problems}")
    message(FATAL_ERROR "Includes against the direction of the folders:\n  ${problems}")
  endif()
endfunction()
