# Builds the web interface (web/) with npm and Vite. Defines:
#   KAVO_WEB_DIST   the folder holding the built interface (index.html, assets/)
#   KAVO_WEB_STAMP  a file that is newer than every input once the build is current
#   KAVO_NPM        the npm program (for tests that run npm scripts)

set(KAVO_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
# Vite 8 needs Node.js 20.19+ or 22.12+ (21.x and 22.0–22.11 lack require(esm)).
set(KAVO_NODE_HINT "Install Node.js 20.19 or later (20.19+, or 22.12+) with npm, then configure again.")

find_program(KAVO_NODE NAMES node nodejs)
find_program(KAVO_NPM NAMES npm)
if(NOT KAVO_NODE OR NOT KAVO_NPM)
  message(FATAL_ERROR "The web interface is built with Node.js and npm, and this machine lacks "
                      "one of them (node: ${KAVO_NODE}, npm: ${KAVO_NPM}). ${KAVO_NODE_HINT}")
endif()
execute_process(COMMAND ${KAVO_NODE} --version OUTPUT_VARIABLE KAVO_NODE_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE KAVO_NODE_RC)
string(REGEX REPLACE "^v" "" KAVO_NODE_VERSION "${KAVO_NODE_VERSION}")
if(NOT KAVO_NODE_RC EQUAL 0 OR KAVO_NODE_VERSION VERSION_LESS 20.19
   OR (KAVO_NODE_VERSION VERSION_GREATER_EQUAL 21 AND KAVO_NODE_VERSION VERSION_LESS 22.12))
  message(FATAL_ERROR "Node.js ${KAVO_NODE_VERSION} (${KAVO_NODE}) is too old for the web interface's build. "
                      "${KAVO_NODE_HINT}")
endif()

set(KAVO_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
set(KAVO_NPM_STAMP ${CMAKE_BINARY_DIR}/web-npm-ci.stamp)
set(KAVO_WEB_STAMP ${CMAKE_BINARY_DIR}/web-dist.stamp)

add_custom_command(
  OUTPUT ${KAVO_NPM_STAMP}
  COMMAND ${KAVO_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${KAVO_NPM_STAMP}
  WORKING_DIRECTORY ${KAVO_WEB_DIR}
  DEPENDS ${KAVO_WEB_DIR}/package-lock.json ${KAVO_WEB_DIR}/package.json
  COMMENT "Installing the web interface's npm packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE KAVO_WEB_SOURCES CONFIGURE_DEPENDS ${KAVO_WEB_DIR}/src/*)
add_custom_command(
  OUTPUT ${KAVO_WEB_STAMP}
  COMMAND ${KAVO_NPM} run --silent build -- --outDir ${KAVO_WEB_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${KAVO_WEB_STAMP}
  WORKING_DIRECTORY ${KAVO_WEB_DIR}
  DEPENDS ${KAVO_NPM_STAMP} ${KAVO_WEB_SOURCES}
          ${KAVO_WEB_DIR}/index.html ${KAVO_WEB_DIR}/package.json ${KAVO_WEB_DIR}/tsconfig.json
          ${KAVO_WEB_DIR}/vite.config.ts ${CMAKE_SOURCE_DIR}/tool-manifest.json
  COMMENT "Building the web interface (Vite)"
  VERBATIM)
add_custom_target(kavo-web DEPENDS ${KAVO_WEB_STAMP})
